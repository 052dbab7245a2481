// Starts test servers on the given ports with StartTestHTTPServer and runs until killed; the
// program the load scripts drive. `--loop epoll` or `--loop completion` first chooses the
// workers' event loop (by default the program's own choice).
//
//   http_serve 3001 3002
//   http_serve --loop epoll 3001 3002
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "helper/http/test_server.hpp"
#include "helper/http/worker.hpp"

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--loop") {
    const std::string_view loop = argv[2];
    using Loop = helper::http::WorkerPool::Loop;
    if (loop == "epoll") {
      helper::http::WorkerPool::SetSharedLoop(Loop::kEpoll);
    } else if (loop == "completion") {
      helper::http::WorkerPool::SetSharedLoop(Loop::kCompletion);
    } else if (loop != "best") {
      std::fprintf(stderr, "http_serve: --loop takes epoll, completion or best, not %s\n", argv[2]);
      return 2;
    }
    first = 3;
  }
  for (int i = first; i < argc; ++i) helper::StartTestHTTPServer(std::atoll(argv[i]));
  for (;;) ::pause();
}
