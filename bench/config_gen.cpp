// Writes the benchmark configuration to a file.
//
//   gen_config <path> [routers]     (routers defaults to 20000)
#include "config_gen.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

// Writes the YAML from GenerateRouterConfig to the given path and reports its size, exiting with 2
// on bad arguments and 1 on a failed write.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: gen_config <path> [routers]\n";
    return 2;
  }
  char* end = nullptr;
  const unsigned long routers = argc == 3 ? std::strtoul(argv[2], &end, 10) : 20000;
  // For "20x", `end` stops at the x, so the count is refused.
  if (argc == 3 && (end == argv[2] || *end != '\0')) {
    std::cerr << "gen_config: routers must be a number\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  const std::string yaml = bench::GenerateRouterConfig(routers);
  out << yaml;
  // Closing flushes the last bytes, so the check below sees their failure too.
  out.close();
  if (!out) {
    std::cerr << "gen_config: cannot write " << argv[1] << "\n";
    return 1;
  }
  std::cout << argv[1] << ": " << routers << " routers, " << yaml.size() << " bytes\n";
  return 0;
}
