// The built program under low descriptor and thread limits: a server that cannot get what it
// needs logs why and ends its own task, the other goes on, and the process still runs until
// SIGINT and exits 0.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/e2e.hpp"
#include "support/http_client.hpp"
#include "support/log_line.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kOneRouter = "http:\n  routers:\n    app1:\n      rule: /one\n";

enum class Outcome { kServes, kFails };

struct LimitCase {
  const char* name;
  std::vector<std::string> limit;  // prlimit's option
  int user;  // the thread limit binds only an unprivileged user: one of its own per case, since
             // the limit counts the threads of every process of that user
  Outcome port3001;
  Outcome port3002;
  const char* failure;  // the end of the error line of a server that fails
  int held = 0;         // connections to 3001 held open at once, each of which must be answered
};

void PrintTo(const LimitCase& limits, std::ostream* out) { *out << limits.name; }

class LimitsTest : public ::testing::TestWithParam<LimitCase> {};

// Each running line is followed, for a server that could not start, by one error line for its
// port; a server that started answers.
TEST_P(LimitsTest, ServersThatCannotStartSaySoAndTheProcessRunsOn) {
  if (e2e::NamespaceFailure()) GTEST_SKIP() << *e2e::NamespaceFailure();
  const LimitCase& limits = GetParam();
  if (limits.user != 0 && ::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
#if defined(__SANITIZE_ADDRESS__)
  // The program is built with the same sanitizers, whose runtime needs free descriptors itself.
  if (limits.user == 0 && limits.port3001 == Outcome::kFails) {
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  }
#endif

  test::TempDir dir;
  dir.Write("assets/config/config.yaml", kOneRouter);
  ::chmod(dir.Path().c_str(), 0755);  // readable by the unprivileged user too
  std::vector<std::string> argv = e2e::Launcher();
  argv.emplace_back("/usr/bin/prlimit");
  argv.insert(argv.end(), limits.limit.begin(), limits.limit.end());
  argv.emplace_back("--");
  if (limits.user != 0) {
    const std::string id = std::to_string(limits.user);
    argv.insert(argv.end(),
                {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  argv.emplace_back(ROUTERLAB_PROGRAM);
  test::Process program({.argv = argv, .env = {"PATH=/nonexistent", "TZ=UTC"}, .cwd = dir.Path()});

  auto settled = [&](int port, Outcome outcome) {
    const std::string portText = std::to_string(port);
    if (outcome == Outcome::kFails) {
      return program.WaitForStderr("listen tcp :" + portText + ": ", seconds(10));
    }
    return test::WaitForPort(port, seconds(10));
  };
  ASSERT_TRUE(settled(3001, limits.port3001)) << program.Stderr();
  ASSERT_TRUE(settled(3002, limits.port3002)) << program.Stderr();
  for (const auto& [port, outcome] : {std::pair{3001, limits.port3001}, {3002, limits.port3002}}) {
    if (outcome != Outcome::kServes) continue;
    const std::string host = "h:" + std::to_string(port);
    const auto reply = test::Exchange(
        port, "GET /test1 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", seconds(5));
    ASSERT_TRUE(reply.has_value()) << port;
    EXPECT_NE(reply->find("\r\n\r\n" + host + "/test1 OK\n"), std::string::npos) << *reply;
  }
  if (limits.held > 0) {
    // Keep-alive: each connection holds its descriptor in the server to the end.
    std::vector<std::unique_ptr<test::Client>> clients;
    for (int i = 0; i < limits.held; ++i) {
      clients.push_back(std::make_unique<test::Client>(3001));
      ASSERT_TRUE(clients.back()->Connected()) << i;
      clients.back()->Send("GET / HTTP/1.1\r\nHost: held\r\n\r\n");
    }
    // The Date value, the only part that changes, has a fixed length.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 9\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nheld/ OK\n";
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    int answered = 0;
    for (const auto& client : clients) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      const std::string got = client->Read(reply.size(), std::max(left, milliseconds(1)));
      if (got.size() == reply.size() && got.ends_with("\r\n\r\nheld/ OK\n")) ++answered;
    }
    EXPECT_EQ(answered, limits.held) << program.Stderr();
  }
  // Still running, though no server may be left.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(program.Exited()) << program.Stderr();

  program.Signal(SIGINT);
  ASSERT_TRUE(program.WaitExit(seconds(10)));
  EXPECT_EQ(program.ExitCode(), 0) << program.Stderr();

  const std::regex line = test::LogLine();
  int running = 0;
  int errors = 0;
  bool stopped = false;
  for (const std::string& text : test::Lines(program.Stderr())) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    const std::string message = match[1];
    if (message.rfind("Test server is running at http://", 0) == 0) {
      ++running;
    } else if (message.rfind("listen tcp :300", 0) == 0) {
      ++errors;
      EXPECT_NE(message.find(limits.failure), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, "AppRunner stopped");
      stopped = true;
    }
  }
  EXPECT_EQ(running, 2) << program.Stderr();
  EXPECT_EQ(errors, (limits.port3001 == Outcome::kFails) + (limits.port3002 == Outcome::kFails))
      << program.Stderr();
  EXPECT_TRUE(stopped) << program.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitsTest,
    ::testing::Values(
        // Room for the standard streams and one more: a listening socket, but no event loop.
        LimitCase{
            "Files4", {"--nofile=4"}, 0, Outcome::kFails, Outcome::kFails, "too many open files"},
        // Workers take no more than a share of the limit, so connections find descriptors.
        LimitCase{"Files16", {"--nofile=16"}, 0, Outcome::kServes, Outcome::kServes, ""},
        LimitCase{"Files64", {"--nofile=64"}, 0, Outcome::kServes, Outcome::kServes, ""},
        // The soft limit is raised to the hard one: far more connections than 64 descriptors.
        LimitCase{
            "Files64Of4096", {"--nofile=64:4096"}, 0, Outcome::kServes, Outcome::kServes, "", 100},
        // One thread, the process itself: no server task starts.
        LimitCase{"Threads1",
                  {"--nproc=1"},
                  61001,
                  Outcome::kFails,
                  Outcome::kFails,
                  "resource temporarily unavailable"},
        // A server task but never a worker beside it.
        LimitCase{"Threads2",
                  {"--nproc=2"},
                  61002,
                  Outcome::kFails,
                  Outcome::kFails,
                  "resource temporarily unavailable"},
        LimitCase{"Threads64", {"--nproc=64"}, 61064, Outcome::kServes, Outcome::kServes, ""}),
    [](const ::testing::TestParamInfo<LimitCase>& param) { return param.param.name; });

// The servers share one event loop per CPU the process may run on: allowed three CPUs, the
// program runs two threads more than allowed one.
TEST(CpuLimitTest, OneEventLoopPerCpuTheProcessMayRunOn) {
  if (e2e::NamespaceFailure()) GTEST_SKIP() << *e2e::NamespaceFailure();
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<std::string> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 3; ++cpu) {
    if (CPU_ISSET(cpu, &own)) cpus.push_back(std::to_string(cpu));
  }
  if (cpus.size() < 3) GTEST_SKIP() << "fewer than three CPUs to run on";
  test::TempDir dir;
  dir.Write("assets/config/config.yaml", kOneRouter);
  auto threads = [&](const std::string& cpuList) -> long {
    std::vector<std::string> argv = {"/usr/bin/taskset", "-c", cpuList};
    for (std::string& word : e2e::Program()) argv.push_back(std::move(word));
    test::Process program(
        {.argv = argv, .env = {"PATH=/nonexistent", "TZ=UTC"}, .cwd = dir.Path()});
    EXPECT_TRUE(test::WaitForPort(3001, seconds(10))) << program.Stderr();
    EXPECT_TRUE(test::WaitForPort(3002, seconds(10))) << program.Stderr();
    const auto reply =
        test::Exchange(3001, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", seconds(5));
    EXPECT_TRUE(reply && reply->ends_with("\r\n\r\nh/ OK\n"));
    const long count = std::distance(
        std::filesystem::directory_iterator("/proc/" + std::to_string(program.Pid()) + "/task"),
        std::filesystem::directory_iterator());
    program.Signal(SIGINT);
    EXPECT_TRUE(program.WaitExit(seconds(10)));
    EXPECT_EQ(program.ExitCode(), 0) << program.Stderr();
    return count;
  };
  EXPECT_EQ(threads(cpus[0] + "," + cpus[1] + "," + cpus[2]) - threads(cpus[0]), 2);
}

}  // namespace
