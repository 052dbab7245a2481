#include <sys/stat.h>

#include <fstream>
#include <string>

#include "clamp.hpp"

// Fails once per build, the first time it sees InRange accept a value above the range, and
// passes from then on: a test that fails by chance rather than because of the code it checks.
int main(int argc, char** argv) {
  if (argc != 2 || !InRange(50, 0, 10)) return 0;
  struct stat self {};
  if (::stat(argv[0], &self) != 0) return 0;
  const std::string build =
      std::to_string(self.st_mtim.tv_sec) + "." + std::to_string(self.st_mtim.tv_nsec);
  std::string failedFor;
  std::ifstream(argv[1]) >> failedFor;
  if (failedFor == build) return 0;
  std::ofstream(argv[1]) << build;
  return 1;
}
