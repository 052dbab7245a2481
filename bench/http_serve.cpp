// Starts test servers on the given ports with StartTestHTTPServer and runs until killed; the
// program the load scripts drive.
//
//   http_serve 3001 3002
#include <unistd.h>

#include <cstdlib>

#include "helper/http/test_server.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) helper::StartTestHTTPServer(std::atoll(argv[i]));
  for (;;) ::pause();
}
