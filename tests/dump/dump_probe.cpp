// Dumps a small map on the standard dumper, after changing the environment: the colour must
// follow the environment the process started with.
#include <cstdlib>
#include <map>
#include <string>

#include "dump/dump.hpp"

int main() {
  ::setenv("NO_COLOR", "1", 1);
  ::setenv("TERM", "xterm", 1);
  const std::map<std::string, std::string> value = {{"k", "v"}};
  dump::DumpValues(value);
}
