// The configuration store against the bare YAML event parse it is built on, for 2,000, 20,000
// and 200,000 generated routers: time of Load + GetSubKeys("http.routers"), and peak memory
// against the file size (measured in a fresh child process).
//
//   config_bench            all three sizes
//   config_bench <routers>  one size
#include <libfyaml.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "best_time.hpp"
#include "config/config.hpp"
#include "config_gen.hpp"

// Times two plain walks over the YAML events against decoding the same bytes into a Config and
// against loading them from a file, then prints one row per size. Measure writes the generated
// YAML to a temporary directory and takes the timings in this process. For memory, RunPeakChild
// starts this same executable with --peak; main hands that run to PeakChild, which loads the file
// and prints one line of numbers back through a pipe. The file must be written before either load.
extern char** environ;

namespace {

namespace fs = std::filesystem;

using bench::BestMs;

// Pulls events until the parser returns null, at the end of the input or on a parse error. The
// parser reads `bytes` in place, so the string must outlive it.
size_t EventParse(const std::string& bytes, bool withText) {
  fy_diag_cfg diagCfg;
  fy_diag_cfg_default(&diagCfg);
  diagCfg.fp = nullptr;
  diagCfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  fy_diag* diag = fy_diag_create(&diagCfg);
  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_QUIET;
  cfg.diag = diag;
  fy_parser* parser = fy_parser_create(&cfg);
  fy_parser_set_string(parser, bytes.data(), bytes.size());
  size_t events = 0;
  while (fy_event* event = fy_parser_parse(parser)) {
    // Asking for the text makes libfyaml build the scalar's final form, a cost the bare walk
    // leaves out.
    if (withText && event->type == FYET_SCALAR) {
      size_t length = 0;
      fy_token_get_text(event->scalar.value, &length);
      events += length;
    }
    ++events;
    fy_parser_event_free(parser, event);
  }
  fy_parser_destroy(parser);
  fy_diag_destroy(diag);
  return events;
}

// A line such as "VmRSS:   5120 kB" gives 5120: atol skips the blanks and stops at the unit.
// Returns -1 when no line starts with `field`.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// In the child: load once and report the memory it took, in KiB.
int PeakChild(const std::string& dir) {
  const long before = StatusKb("VmRSS:");
  auto cfg = config::NewConfig("config", "yaml", dir);
  if (cfg->Load()) return 1;
  auto [first, keys] = cfg->GetSubKeys("http.routers");
  const long peak = StatusKb("VmHWM:");
  // The configuration and `keys` are both still alive here, so this figure counts them as
  // retained.
  const long after = StatusKb("VmRSS:");
  std::printf("%ld %ld %ld %zu\n", before, peak, after, keys.size());
  return 0;
}

// VmHWM is a high-water mark over a process's whole life, so the parent's own YAML and timing runs
// would hide the load's peak. The three outputs hold a full result only when this returns true.
bool RunPeakChild(const std::string& dir, long& before, long& peak, long& after) {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string flag = "--peak";
  std::array<char*, 4> argv = {self.data(), flag.data(), const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  std::string out;
  std::array<char, 256> buf{};
  ssize_t n = 0;
  // Reading ends once no write end is open, which is why the parent closed its own. Draining
  // before waitpid keeps the child from blocking on a full pipe.
  while ((n = ::read(fds[0], buf.data(), buf.size())) > 0) {
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  size_t keys = 0;
  // The key count is parsed only to show that the line arrived complete.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::sscanf(out.c_str(), "%ld %ld %ld %zu", &before, &peak, &after, &keys) == 4;
}

void Measure(size_t routers, const fs::path& root) {
  const std::string yaml = bench::GenerateRouterConfig(routers);
  const fs::path dir = root / std::to_string(routers);
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before Load
  // reads it.
  std::ofstream(dir / "config.yaml", std::ios::binary) << yaml;
  const int runs = routers >= 200000 ? 5 : 15;

  // The four measurements take turns, so that a busy machine slows them alike; each keeps its
  // best time.
  size_t leafKeys = 0;
  double events = 1e300, eventsText = 1e300, decode = 1e300, full = 1e300;
  for (int run = 0; run < runs; ++run) {
    events = std::min(events, BestMs(1, [&] { EventParse(yaml, false); }));
    eventsText = std::min(eventsText, BestMs(1, [&] { EventParse(yaml, true); }));
    decode = std::min(decode, BestMs(1, [&] {
                        // Declared inside the timed call, so freeing the configuration counts too.
                        config::Config cfg;
                        if (cfg.LoadBytes(yaml)) std::abort();
                      }));
    full = std::min(full, BestMs(1, [&] {
                      auto cfg = config::NewConfig("config", "yaml", dir.string());
                      if (cfg->Load()) std::abort();
                      leafKeys = cfg->GetSubKeys("http.routers").second.size();
                    }));
  }
  long before = 0, peak = 0, after = 0;
  const bool memory = RunPeakChild(dir.string(), before, peak, after);
  const double mb = static_cast<double>(yaml.size()) / 1e6;
  std::printf(
      "%7zu routers  %6.2f MB  %7zu leaf keys | event parse %8.1f ms (with scalar text %8.1f) "
      "| LoadBytes %8.1f ms | Load+GetSubKeys %8.1f ms = %.2fx event parse, %.0f ns/router",
      routers, mb, leafKeys, events, eventsText, decode, full, full / events,
      full * 1e6 / static_cast<double>(routers));
  if (memory) {
    // The kernel reports KiB: a rise from 4000 to 24000 is 20.48 MB, or 5.12x a 4 MB file.
    const double peakBytes = static_cast<double>(peak - before) * 1024.0;
    std::printf(" | peak +%.1f MB = %.2fx file, retained +%.1f MB", peakBytes / 1e6,
                peakBytes / static_cast<double>(yaml.size()),
                static_cast<double>(after - before) * 1024.0 / 1e6);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak") return PeakChild(argv[2]);
  std::vector<size_t> sizes = {2000, 20000, 200000};
  if (argc == 2) sizes = {static_cast<size_t>(std::strtoul(argv[1], nullptr, 10))};
  std::string pattern = (fs::temp_directory_path() / "config_bench_XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then names the new directory.
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  for (size_t routers : sizes) Measure(routers, root);
  fs::remove_all(root);
  return 0;
}
