// A small program driven by the server tests as a real subprocess.
//
//   http_server_probe start 3001 3002  start servers with StartTestHTTPServer, then wait
//   http_server_probe limit 24         open-file limit 24, one server on a free port whose
//                                      number is printed, then serve
//   http_server_probe getip            print GetIP()
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/output.hpp"
#include "helper/get_ip.hpp"
#include "helper/http/test_server.hpp"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "start") {
    for (int i = 2; i < argc; ++i) helper::StartTestHTTPServer(std::atoll(argv[i]));
    for (;;) ::pause();
  }
  if (mode == "limit" && argc > 2) {
    const auto files = static_cast<rlim_t>(std::atoll(argv[2]));
    const rlimit limit{files, files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    helper::TestServer server(0, 1);
    const base::Result<int> port = server.Listen();
    if (!port) return 3;
    base::PrintLine(std::to_string(*port));
    server.Serve();
    return 0;
  }
  if (mode == "getip") {
    base::PrintLine(helper::GetIP());
    return 0;
  }
  return 1;
}
