// The built program as a user runs it: its own working directory and configuration, a fake
// "clear" on PATH, real signals and real HTTP clients, inside a private network namespace so
// ports 3001 and 3002 are free and only loopback exists.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e.hpp"
#include "support/http_client.hpp"
#include "support/log_line.hpp"
#include "support/netns.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The script needs nothing from PATH beyond itself: /bin/sh is an absolute path and echo is built
// into the shell. Its one line is what the tests expect first on standard output.
constexpr std::string_view kFakeClear = "#!/bin/sh\necho CLEAR\n";

// The capitals in App1 and Service are deliberate: the tests look for app1 in the output, so they
// also cover the folding of keys to lower case. App1 has two fields and app2 one, which fixes how
// many name lines are expected.
constexpr std::string_view kTwoRouters =
    "http:\n"
    "  routers:\n"
    "    App1:\n"
    "      rule: \"Host(`one.localhost`)\"\n"
    "      Service: one\n"
    "    app2:\n"
    "      rule: /two\n"
    "log:\n"
    "  level: info\n";

// A test writes a configuration if it needs one, calls Start(), and then either stops the program
// by a signal or waits for it to end by itself. program_ is null until Start(), so the helpers
// that use it must come after.
class ProgramTest : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running at all, so the bodies need no check of
  // their own.
  void SetUp() override {
    if (e2e::NamespaceFailure()) {
      GTEST_SKIP() << "no private network namespace: " << *e2e::NamespaceFailure();
    }
    dir_.Write("bin/clear", kFakeClear, 0755);
  }

  void WriteConfig(std::string_view yaml, const std::string& name = "config.yaml") {
    dir_.Write("assets/config/" + name, yaml);
  }

  // PATH holds only the test's bin directory, so a search for "clear" finds the fake one. A second
  // call builds the new process before the old object is destroyed, so the previous run must have
  // ended first or it would still hold the ports.
  void Start(std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {"PATH=" + dir_.Path() + "/bin", "HOME=" + dir_.Path(),
                                    "TZ=UTC"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    program_ = std::make_unique<test::Process>(
        test::ProcessOptions{.argv = e2e::Program(), .env = env, .cwd = dir_.Path()});
  }

  // Waits for both running lines and for both ports to accept.
  void WaitUntilServing() {
    // An open port does not prove that the log line has been written, and the tests check the log
    // afterwards, so both are awaited. A failed ASSERT leaves only this helper; the calling test
    // goes on and is marked as failed.
    ASSERT_TRUE(program_->WaitForStderr(":3001\n", seconds(10))) << program_->Stderr();
    ASSERT_TRUE(program_->WaitForStderr(":3002\n", seconds(10))) << program_->Stderr();
    ASSERT_TRUE(test::WaitForPort(3001, seconds(10)));
    ASSERT_TRUE(test::WaitForPort(3002, seconds(10)));
  }

  // The exit is awaited before a test reads the output, so that what it compares is complete.
  // Status 0 is required for whichever signal is passed.
  void StopWith(int signal) {
    program_->Signal(signal);
    ASSERT_TRUE(program_->WaitExit(seconds(10)));
    EXPECT_EQ(program_->ExitCode(), 0);
  }

  // Members are destroyed in reverse order, so the process object goes before the directory it
  // runs in. Keep dir_ declared first.
  test::TempDir dir_;
  std::unique_ptr<test::Process> program_;
};

// The fallback text has no blank line, so Body() turns a failed connection into an empty string
// and the comparison fails with a readable message instead of reading an empty optional.
std::string Get(int port, const std::string& path, const std::string& host) {
  return test::Exchange(
             port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
             seconds(5))
      .value_or("<no connection>");
}

// Skips the four bytes of the blank line that ends the headers: "HTTP/1.1 200 OK\r\n\r\nh/ OK\n"
// gives "h/ OK\n". A reply without that blank line gives an empty string.
std::string Body(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Either port matches because the two servers may log in either order. That both ports appear is
// established by WaitUntilServing(), not by this pattern.
const std::regex kRunningLine =
    test::LogLine(R"(Test server is running at http://192\.168\.:300[12])");
const std::regex kStoppedLine = test::LogLine("AppRunner stopped");

TEST_F(ProgramTest, NormalRunPrintsServesAndStopsOnEachSignal) {
  // The second pass binds the same ports again, so it also depends on the first process having
  // released them.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    WriteConfig(kTwoRouters);
    Start();
    WaitUntilServing();

    const std::string reply = Get(3001, "/test1", "localhost:3001");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(Body(reply), "localhost:3001/test1 OK\n");
    // The mixed case shows that the Host value comes back exactly as sent.
    EXPECT_EQ(Body(Get(3002, "/", "LocalHost:3002")), "LocalHost:3002/ OK\n");
    EXPECT_EQ(Body(Get(3002, "/nowhere", "x")), "404 page not found\n");

    StopWith(signal);
    const std::vector<std::string> out = test::Lines(program_->Stdout());
    // Guards the fixed positions used below: the CLEAR line and the three name lines after it.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[0], "CLEAR");
    // Name lines come in key order, which is not fixed: compare them as a multiset.
    const std::vector<std::string> names(out.begin() + 1, out.begin() + 4);
    // One name line is printed per field, not per router: app1 has rule and service, app2 only
    // rule.
    EXPECT_EQ(Count(names, "app1:"), 2);
    EXPECT_EQ(Count(names, "app2:"), 1);
    const std::string dump = program_->Stdout().substr(program_->Stdout().find("PRINT AT"));
    // The source line number is matched as any digits, so edits to application.cpp do not break
    // the test. The caret works because the dump was cut to begin at the header.
    EXPECT_TRUE(std::regex_search(dump, std::regex(R"(^PRINT AT \S+\(application\.cpp:\d+\)\n)")))
        << dump;
    EXPECT_NE(dump.find("\"app1\": "), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"rule\": "), std::string::npos) << dump;
    // The length counts the text without its quotes: "Host(" is 5, the two backquotes 2,
    // one.localhost 13 and the closing parenthesis 1, which makes 21.
    EXPECT_NE(dump.find("(\"Host(`one.localhost`)\"), #len=21\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("(\"one\"), #len=3\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find('\x1b'), std::string::npos) << "colour without TERM";
    EXPECT_EQ(dump.substr(dump.size() - 3), "},\n");

    const std::vector<std::string> log = test::Lines(program_->Stderr());
    // Two running lines and one stop line, nothing else. The stop line must be last, since the
    // signal was sent only after both running lines had been seen.
    ASSERT_EQ(log.size(), 3u) << program_->Stderr();
    EXPECT_TRUE(std::regex_match(log[0], kRunningLine)) << log[0];
    EXPECT_TRUE(std::regex_match(log[1], kRunningLine)) << log[1];
    EXPECT_TRUE(std::regex_match(log[2], kStoppedLine)) << log[2];
    // The ports close with the process.
    EXPECT_FALSE(test::PortAccepts(3001));
  }
}

TEST_F(ProgramTest, BrokenConfigurationIsReportedAndEndsAtOnce) {
  // A configuration left empty by a failed read-in says why.
  const std::string kEmpty =
      "Recovered: no configuration table at \"http.routers\": found none (the configuration is "
      "empty: ";
  struct Row {
    std::string name;
    std::string file;  // empty: no configuration file at all
    std::string yaml;
    std::vector<std::string> stdoutLines;  // after CLEAR
  };
  const std::vector<Row> rows = {
      {"missing file",
       "",
       "",
       {kEmpty + R"(Config File "config" Not Found in "[)" + dir_.Path() + "/assets/config]\")"}},
      {"undecodable yaml",
       "config.yaml",
       "http: [unclosed\n  routers: {\n",
       {kEmpty + "While parsing config: line 3, column 1: did not find expected node content)"}},
      {"duplicate key",
       "config.yaml",
       "http:\n  routers: {}\nhttp: {}\n",
       {kEmpty + "While parsing config: line 3, column 1: key \"http\" written twice)"}},
      {"routers not a table",
       "config.yml",
       "http:\n  routers: [a, b]\n",
       {"Recovered: no configuration table at \"http.routers\": found list"}},
      {"no routers",
       "config.yaml",
       "log: {level: info}\n",
       {"Recovered: no configuration table at \"http.routers\": found none"}},
      {"value not text",
       "config.yaml",
       "http:\n  routers:\n    app1:\n      priority: 10\n",
       {"app1:", "Recovered: router field \"http.routers.app1.priority\" is integer, not text"}},
      // The bare name is the last one tried, and read as YAML too.
      {"bare file name",
       "config",
       "http:\n  routers:\n    app1:\n      priority: 10\n",
       {"app1:", "Recovered: router field \"http.routers.app1.priority\" is integer, not text"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows use different file names, so a config.yaml left by an earlier row could be read in
    // place of a later row's file. For the missing-file row even the directory is absent.
    std::filesystem::remove_all(dir_.Path() + "/assets/config");
    if (!row.file.empty()) WriteConfig(row.yaml, row.file);
    Start();
    ASSERT_TRUE(program_->WaitExit(seconds(10))) << "must end without a signal";
    EXPECT_EQ(program_->ExitCode(), 0);
    const std::vector<std::string> out = test::Lines(program_->Stdout());
    // The extra line is CLEAR. An exact count rules out further output and keeps the indexing
    // below within bounds.
    ASSERT_EQ(out.size(), row.stdoutLines.size() + 1) << program_->Stdout();
    EXPECT_EQ(out[0], "CLEAR");
    for (size_t i = 0; i < row.stdoutLines.size(); ++i) {
      EXPECT_EQ(out[i + 1], row.stdoutLines[i]);
    }
    // Not even the stop line is logged when the configuration is rejected, and the status is still
    // 0.
    EXPECT_EQ(program_->Stderr(), "");
    EXPECT_FALSE(test::PortAccepts(3001));
    EXPECT_FALSE(test::PortAccepts(3002));
  }
}

TEST_F(ProgramTest, PortInUseLeavesTheOtherServerRunning) {
  const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // With IPV6_V6ONLY off, the holder occupies the port for IPv4 as well as IPv6.
  int off = 0;
  int on = 1;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Earlier runs in this namespace may have left connections to 3001 in TIME_WAIT.
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(3001);
  address.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Listening matters, not just binding: Linux lets two sockets that both set SO_REUSEADDR bind
  // the same port as long as neither is listening.
  ASSERT_EQ(::listen(holder, 16), 0);

  WriteConfig(kTwoRouters);
  Start();
  ASSERT_TRUE(
      program_->WaitForStderr("listen tcp :3001: bind: address already in use\n", seconds(10)))
      << program_->Stderr();
  ASSERT_TRUE(test::WaitForPort(3002, seconds(10)));
  EXPECT_EQ(Body(Get(3002, "/test2", "h")), "h/test2 OK\n");
  EXPECT_FALSE(program_->WaitExit(milliseconds(300))) << "keeps running until signalled";
  // The holder is closed only after the program has ended, so port 3001 stays taken for the whole
  // run.
  StopWith(SIGTERM);
  ::close(holder);
}

// Writes `value` to a setting under /proc/sys; false when it cannot.
bool WriteSetting(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  // The flush makes the write happen now. Without it the text would sit in the stream's buffer and
  // good() would report success before the kernel could refuse the value.
  out << value << std::flush;
  return out.good();
}

// IPv4 clients are served on the dual-stack listening sockets even where IPv6 sockets are
// IPv6-only by default (set here for this private network namespace alone).
TEST_F(ProgramTest, IPv4IsServedWhereIPv6SocketsDefaultToIPv6Only) {
  const std::string setting = "/proc/sys/net/ipv6/bindv6only";
  std::string before;
  // Extraction drops the trailing newline; the string stays empty if the file cannot be read,
  // which leads to the skip below.
  std::ifstream(setting) >> before;
  if (before.empty() || !WriteSetting(setting, "1")) GTEST_SKIP() << "cannot set " << setting;
  // The destructor puts the old value back on every way out of the test, a failed ASSERT included,
  // because later tests share this namespace. It holds references, so both strings must be
  // declared before it.
  struct Restore {
    const std::string& path;
    const std::string& value;
    ~Restore() { WriteSetting(path, value); }
  } restore{setting, before};
  WriteConfig(kTwoRouters);
  Start();
  WaitUntilServing();
  EXPECT_EQ(Body(Get(3001, "/test1", "v4")), "v4/test1 OK\n");
  EXPECT_EQ(Body(Get(3002, "/test2", "v4")), "v4/test2 OK\n");
  StopWith(SIGTERM);
}

TEST_F(ProgramTest, StopSignalDuringStartUpLetsTheBodyFinish) {
  // Enough routers that the signal lands while names and dump are still being written.
  std::string yaml = "http:\n  routers:\n";
  for (int i = 0; i < 20000; ++i) {
    yaml += "    r" + std::to_string(i) + ":\n      rule: /r" + std::to_string(i) + "\n";
  }
  WriteConfig(yaml);
  Start();
  // CLEAR has no colon, so the first match is a name line such as "r0:", which shows that the body
  // has begun writing.
  ASSERT_TRUE(program_->WaitForStdout(":\n", seconds(10)));
  program_->Signal(SIGTERM);
  ASSERT_TRUE(program_->WaitExit(seconds(20)));
  EXPECT_EQ(program_->ExitCode(), 0);
  const std::string out = program_->Stdout();
  EXPECT_EQ(out.substr(out.size() - 3), "},\n") << "the dump was written to its end";
  const std::string log = program_->Stderr();
  // Running lines are not checked, only that the stop was logged.
  EXPECT_NE(log.find("AppRunner stopped\n"), std::string::npos) << log;
}

TEST_F(ProgramTest, ColourFollowsTheEnvironment) {
  struct Row {
    std::vector<std::string> env;
    bool colour;
  };
  // TERM=dumb still gives colour, NO_COLOR overrides a TERM that would allow it, and without TERM
  // there is none.
  const std::vector<Row> rows = {
      {{"TERM=xterm-256color"}, true},
      {{"TERM=dumb"}, true},
      {{"TERM=xterm", "NO_COLOR=1"}, false},
      {{}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.env.empty() ? "none" : row.env[0]);
    WriteConfig(kTwoRouters);
    Start(row.env);
    WaitUntilServing();
    StopWith(SIGINT);
    const std::string out = program_->Stdout();
    EXPECT_EQ(out.find("\x1b[0;35mPRINT AT ") != std::string::npos, row.colour) << out;
    // This is the stronger check for the colourless rows: no escape byte anywhere, not just none
    // before the header.
    EXPECT_EQ(out.find('\x1b') != std::string::npos, row.colour) << out;
  }
}

}  // namespace

// Set once by main() before the tests run and only read after that, through NamespaceFailure().
std::optional<std::string> namespaceFailure;

const std::optional<std::string>& e2e::NamespaceFailure() { return namespaceFailure; }

std::vector<std::string> e2e::Launcher() {
  const char* const loop = std::getenv("ROUTERLAB_TEST_LOOP");
  // The null test must come first, since a string_view cannot be built from a null pointer. Any
  // value other than exactly "epoll" adds nothing to the command.
  if (loop != nullptr && std::string_view(loop) == "epoll") return {WITHOUT_IO_URING};
  return {};
}

std::vector<std::string> e2e::Program() {
  std::vector<std::string> argv = Launcher();
  argv.emplace_back(ROUTERLAB_PROGRAM);
  return argv;
}

int main(int argc, char** argv) {
  // This must precede RUN_ALL_TESTS(): processes started by the tests inherit the namespace, and
  // the tests read the result to decide whether to skip.
  namespaceFailure = test::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  // Elsewhere a failure here only skips tests, and a run of skipped tests still returns 0. Under
  // CI as root that would hide the problem, so the run fails instead.
  if (namespaceFailure && std::getenv("CI") != nullptr &&
      std::string_view(std::getenv("CI")) == "true" && ::geteuid() == 0) {
    // CI runs as root, where these tests must run rather than be skipped.
    std::fprintf(stderr, "private network namespace unavailable as root: %s\n",
                 namespaceFailure->c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
