// The dump of a 20,000-router table to a file, against loading the same configuration.
//
//   dump_bench [benchmark flags]  micro-benchmarks, then a summary against the targets
//   dump_bench --dump-once        dumps the table once on the standard dumper and writes nothing
//                                 else to standard output, for strace -c -e trace=write
//
// The configuration is the generated benchmark one (bench/config_gen.hpp); ROUTERLAB_BENCH_CONFIG
// names a file to use instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/router_table.hpp"
#include "best_time.hpp"
#include "config/config.hpp"
#include "config_gen.hpp"
#include "dump/dump.hpp"

namespace {

using bench::BestMs;

constexpr size_t kRouters = 20000;

// A directory holding assets/config/config.yaml, removed at exit.
struct ConfigDir {
  ConfigDir() {
    std::string pattern = "/tmp/dump_bench_XXXXXX";
    path = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(path + "/assets/config");
    const char* given = std::getenv("ROUTERLAB_BENCH_CONFIG");
    if (given != nullptr && *given != '\0') {
      std::filesystem::copy_file(given, path + "/assets/config/config.yaml");
    } else {
      std::ofstream(path + "/assets/config/config.yaml") << bench::GenerateRouterConfig(kRouters);
    }
    bytes = std::filesystem::file_size(path + "/assets/config/config.yaml");
  }
  ~ConfigDir() { std::filesystem::remove_all(path); }
  std::string path;
  std::uintmax_t bytes = 0;
};

ConfigDir& Dir() {
  static ConfigDir dir;
  return dir;
}

std::unique_ptr<config::Config> LoadConfig() {
  auto cfg = config::NewConfig("config", "yaml", Dir().path + "/assets/config");
  if (const auto error = cfg->Load()) {
    std::fprintf(stderr, "load failed: %s\n", error->message.c_str());
    std::exit(1);
  }
  return cfg;
}

// The same table read through the value API, which prints nothing.
app::RouterTable TableWithoutNameLines() {
  const auto cfg = LoadConfig();
  const config::Value routers = cfg->Lookup("http.routers");
  app::RouterTable table;
  for (size_t i = 0; i < routers.size(); ++i) {
    const config::Value fields = routers.ValueAt(i);
    app::Router& router = table[std::string(routers.KeyAt(i))];
    for (size_t j = 0; j < fields.size(); ++j) {
      router[std::string(fields.KeyAt(j))] = std::string(fields.ValueAt(j).AsText());
    }
  }
  return table;
}

// The table as the program builds it, its name lines sent to /dev/null.
const app::RouterTable& LoadedTable() {
  static const app::RouterTable table = [] {
    auto cfg = LoadConfig();
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    app::RouterTable built = app::BuildRouterTable(*cfg);
    ::dup2(saved, STDOUT_FILENO);
    ::close(null);
    ::close(saved);
    return built;
  }();
  return table;
}

// A file sink that counts the writes handed to it.
class CountingFileSink : public dump::Sink {
 public:
  CountingFileSink() : fd_(::open((Dir().path + "/dump.out").c_str(), O_WRONLY | O_CREAT, 0644)) {}
  ~CountingFileSink() override { ::close(fd_); }
  void Restart() {
    static_cast<void>(::ftruncate(fd_, 0));
    ::lseek(fd_, 0, SEEK_SET);
    writes_ = 0;
    bytes_ = 0;
  }
  void Write(std::string_view bytes) override {
    ++writes_;
    bytes_ += bytes.size();
    file_.Write(bytes);
  }
  long writes_ = 0;
  size_t bytes_ = 0;

 private:
  int fd_;
  dump::FdSink file_{fd_};
};

// The standard dumper's settings, colour on or off.
void DumpOnce(CountingFileSink& sink, const app::RouterTable& table, bool colour) {
  sink.Restart();
  dump::Dumper dumper(sink, dump::Settings{.colour = colour});
  dumper.Dump(dump::SourceLocation::current(), table);
}

void BM_LoadConfig(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(LoadConfig());
  state.counters["file_bytes"] = static_cast<double>(Dir().bytes);
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMillisecond);

void BM_DumpToFile(benchmark::State& state) {
  const app::RouterTable& table = LoadedTable();
  CountingFileSink sink;
  for ([[maybe_unused]] auto _ : state) DumpOnce(sink, table, state.range(0) != 0);
  state.counters["bytes"] = static_cast<double>(sink.bytes_);
  state.counters["writes"] = static_cast<double>(sink.writes_);
  state.counters["bytes_per_write"] =
      static_cast<double>(sink.bytes_) / static_cast<double>(std::max(sink.writes_, 1L));
}
BENCHMARK(BM_DumpToFile)->ArgName("colour")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same dump into a sink that drops the bytes: the cost of building the picture alone.
void BM_DumpToNullSink(benchmark::State& state) {
  struct NullSink : dump::Sink {
    void Write(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
  } sink;
  const app::RouterTable& table = LoadedTable();
  for ([[maybe_unused]] auto _ : state) {
    dump::Dumper dumper(sink, dump::Settings{});
    dumper.Dump(dump::SourceLocation::current(), table);
  }
}
BENCHMARK(BM_DumpToNullSink)->Unit(benchmark::kMillisecond);

// Both costs measured back to back in the same process, best of nine runs each (the least
// disturbed by other load on the machine), against the targets; the dump with colour on, its
// larger form.
void Summary() {
  const app::RouterTable& table = LoadedTable();
  CountingFileSink sink;
  const double loadMs = BestMs(9, [] { benchmark::DoNotOptimize(LoadConfig()); });
  const double dumpMs = BestMs(9, [&] { DumpOnce(sink, table, true); });
  const double perFourKiB =
      static_cast<double>(sink.writes_) / (static_cast<double>(sink.bytes_) / 4096.0);
  std::printf(
      "routers %zu, configuration %ju bytes, dump %ld bytes in %ld writes\n"
      "best load %.2f ms, best dump %.2f ms: dump/load %.3f (target <= 0.25) %s\n"
      "writes per 4 KiB of output %.3f (target <= 1) %s\n",
      table.size(), Dir().bytes, sink.bytes_, sink.writes_, loadMs, dumpMs, dumpMs / loadMs,
      dumpMs <= loadMs / 4 ? "met" : "MISSED", perFourKiB, perFourKiB <= 1.0 ? "met" : "MISSED");
  std::printf("the --dump-once table %s the built one\n",
              TableWithoutNameLines() == table ? "equals" : "DIFFERS FROM");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--dump-once") {
    const app::RouterTable table = TableWithoutNameLines();
    dump::DumpValues(table);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Summary();
  return 0;
}
