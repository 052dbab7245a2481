// A small program driven by the server tests as a real subprocess.
//
//   http_server_probe start 3001 3002  start servers with StartTestHTTPServer, then wait
//   http_server_probe limit 24         open-file limit 24, one server on a free port whose
//                                      number is printed, then serve
//   http_server_probe getip            print GetIP()
//   http_server_probe accept-fails 71  one server on a free port whose number is printed, with
//                                      every accept failing with that error number; prints
//                                      "accept loop ended" if the accept loop gives up
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/output.hpp"
#include "helper/get_ip.hpp"
#include "helper/http/test_server.hpp"

namespace {

// From now on every accept4 of this process fails with `error`, without blocking.
bool FailAccepts(int error) {
  std::array<sock_filter, 4> program = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_accept4, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

}  // namespace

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
  if (mode == "accept-fails" && argc > 2) {
    helper::TestServer server(0, 1);
    const base::Result<int> port = server.Listen();
    if (!port) return 3;
    if (!FailAccepts(std::atoi(argv[2]))) return 4;
    base::PrintLine(std::to_string(*port));
    server.Serve();
    base::PrintLine("accept loop ended");
    return 0;
  }
  if (mode == "getip") {
    base::PrintLine(helper::GetIP());
    return 0;
  }
  return 1;
}
