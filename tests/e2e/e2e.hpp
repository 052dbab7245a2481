// Shared set-up of the end-to-end tests: main() moves the test process into a private network
// namespace before any test runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// Why the private network namespace could not be made, or empty when the tests run inside one.
const std::optional<std::string>& NamespaceFailure();

// What the command that starts the program begins with: for the epoll variant of the tests
// (ROUTERLAB_TEST_LOOP=epoll) a runner that makes io_uring_setup fail in the process and its
// children, so that the program falls back to its epoll loop; else nothing. It goes before
// commands that drop privileges (setpriv), which the runner's own exec would not have.
std::vector<std::string> Launcher();

// The command that starts the program, as argv: Launcher() and the program.
std::vector<std::string> Program();

// A configuration of two routers, app1 with the fields rule and service and app2 with rule.
inline constexpr std::string_view kSmallConfig =
    "http:\n"
    "  routers:\n"
    "    app1:\n"
    "      rule: /one\n"
    "      service: one\n"
    "    app2:\n"
    "      rule: /two\n";

}  // namespace e2e
