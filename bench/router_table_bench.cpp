// BuildRouterTable on deep keys and large files: one router whose only key nests `depth`
// mappings deep (the reader takes up to 1,000), in three shapes; the generated 20,000-router
// configuration; and one key of 100,000 levels written as a single mapping key. Each row gives the
// best of several runs of LoadBytes and of BuildRouterTable (its name lines go to /dev/null), and
// the build time per level or per router.
//
//   router_table_bench                 depths 100, 500 and 1,000, then the two files below
//   router_table_bench <depth>...      those depths only (0: 20,000 routers and the long key)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/router_table.hpp"
#include "base/unique_fd.hpp"
#include "best_time.hpp"
#include "config/config.hpp"
#include "config_gen.hpp"

namespace {

using bench::BestMs;

enum class Shape { kSameName, kNewNames, kDottedSiblings };

// One router whose key is written with `levels` levels in one mapping key, beside a sibling that
// shares all of it but the last level: the look-up narrows the candidates level by level.
std::string LongWrittenKey(size_t levels) {
  std::string key = "a";
  for (size_t i = 1; i < levels; ++i) key += ".a";
  return "http:\n  routers:\n    app1:\n      \"" + key + "\": x\n      \"" +
         key.substr(0, key.size() - 2) + ".b\": y\n";
}

// http: {routers: {app1: {a: {a: ... {a: x}}}}}, the leaf `depth` mappings deep. kNewNames names
// each level apart (one field per level); kDottedSiblings gives every mapping a sibling key
// written with dots (an empty table), so that each level has longer candidates to rule out.
std::string DeepConfig(int depth, Shape shape) {
  std::string yaml = "http: {routers: {app1: ";
  for (int level = 3; level < depth; ++level) {
    yaml += '{';
    // An empty table is no leaf key, so the key list stays one key; the innermost mapping gets
    // none, as its would be one level too deep.
    if (shape == Shape::kDottedSiblings && level + 1 < depth) yaml += "a.a.b: {}, ";
    yaml += shape == Shape::kNewNames ? "f" + std::to_string(level) : std::string("a");
    yaml += ": ";
  }
  yaml += "x" + std::string(static_cast<size_t>(depth - 1), '}') + "\n";
  return yaml;
}

// Runs the build with standard output on /dev/null, so the name lines cost no terminal.
size_t BuildQuietly(config::Config& cfg) {
  std::fflush(stdout);
  const base::UniqueFd saved(::dup(STDOUT_FILENO));
  ::dup2(base::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)).Get(), STDOUT_FILENO);
  size_t fields = 0;
  try {
    const app::RouterTable table = app::BuildRouterTable(cfg);
    for (const auto& [name, router] : table) fields += router.size();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "build failed: %s\n", e.what());
    std::exit(1);
  }
  ::dup2(saved.Get(), STDOUT_FILENO);
  return fields;
}

void Measure(const char* what, const std::string& yaml, double units, const char* unit) {
  config::Config cfg;
  const double load = BestMs(3, [&] {
    if (const auto error = cfg.LoadBytes(yaml)) {
      std::fprintf(stderr, "load failed: %s\n", error->message.c_str());
      std::exit(1);
    }
  });
  size_t fields = 0;
  // A first run shows whether further ones are affordable.
  const double first = BestMs(1, [&] { fields = BuildQuietly(cfg); });
  const double build =
      first > 2000 ? first : std::min(first, BestMs(5, [&] { BuildQuietly(cfg); }));
  std::printf(
      "%-36s %8.0f bytes %6zu fields | LoadBytes %9.3f ms | BuildRouterTable %10.3f ms = "
      "%8.1f ns/%s\n",
      what, static_cast<double>(yaml.size()), fields, load, build, build * 1e6 / units, unit);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> depths = {100, 500, 1000, 0};
  if (argc > 1) {
    depths.clear();
    for (int i = 1; i < argc; ++i) depths.push_back(std::atoi(argv[i]));
  }
  for (int depth : depths) {
    if (depth == 0) {
      constexpr size_t kRouters = 20000;
      Measure("20,000 routers", bench::GenerateRouterConfig(kRouters), kRouters, "router");
      constexpr size_t kLevels = 100000;
      Measure("a written key of 100,000 levels", LongWrittenKey(kLevels), kLevels, "level");
      continue;
    }
    if (depth < 4 || depth > 1000) {
      std::fprintf(stderr, "depth %d: not between 4 and 1000\n", depth);
      return 2;
    }
    const std::string n = std::to_string(depth);
    Measure(("depth " + n + ", one name").c_str(), DeepConfig(depth, Shape::kSameName), depth,
            "level");
    Measure(("depth " + n + ", a name per level").c_str(), DeepConfig(depth, Shape::kNewNames),
            depth, "level");
    Measure(("depth " + n + ", dotted siblings").c_str(), DeepConfig(depth, Shape::kDottedSiblings),
            depth, "level");
  }
  return 0;
}
