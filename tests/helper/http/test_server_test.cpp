// The test server over real sockets on 127.0.0.1: keep-alive, pipelining, long replies, closing,
// ports in use, running out of descriptors. Clients are a raw socket and curl.
#include "helper/http/test_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errno_text.hpp"
#include "helper/http/listener.hpp"
#include "support/http_client.hpp"
#include "support/log_line.hpp"
#include "support/loop.hpp"
#include "support/subprocess.hpp"
#include "support/wait.hpp"

namespace {

// Options for the probe, on the loop this test runs on.
test::ProcessOptions ProbeOptions(std::vector<std::string> argv) {
  test::ProcessOptions options = test::Options(std::move(argv));
  if (const std::string setting = test::LoopSetting(); !setting.empty()) {
    options.env.push_back(setting);
  }
  return options;
}

using namespace std::chrono_literals;
using test::Client;
using test::Options;

// How long the fixture's server reads on what a client sends after the server's close.
constexpr std::chrono::milliseconds kLingerQuiet{300};
constexpr std::chrono::milliseconds kLingerTotal{1500};

class ServerFixture : public testing::Test {
 protected:
  void SetUp() override {
    const base::Result<int> port = server_.Listen();
    ASSERT_TRUE(port) << port.Error();
    port_ = *port;
    ASSERT_GT(port_, 0);
    accept_ = std::thread([this] { server_.Serve(); });
  }
  void TearDown() override {
    server_.Stop();
    if (accept_.joinable()) accept_.join();
  }

  helper::TestServer server_{
      0,
      2,
      {.lingerQuiet = kLingerQuiet, .lingerTotal = kLingerTotal, .loop = test::LoopUnderTest()}};
  int port_ = -1;
  std::thread accept_;
};

std::string Reply(std::string_view version, std::string_view body, std::string_view extra = "") {
  return std::string(version) +
         " 200 OK\r\nDate: DATE\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

// The size on the wire of `expected`, whose Date values read "DATE".
std::size_t WireSize(std::string_view expected) {
  std::size_t size = expected.size();
  for (std::size_t at = expected.find("Date: DATE"); at != std::string_view::npos;
       at = expected.find("Date: DATE", at + 1)) {
    size += std::string_view("Sun, 06 Nov 1994 08:49:37 GMT").size() - 4;
  }
  return size;
}

// Replaces every Date value with "DATE".
std::string NoDate(const std::string& text) {
  static const std::regex date(
      "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
      "\\d{2}:\\d{2}:\\d{2} GMT");
  return std::regex_replace(text, date, "Date: DATE");
}

TEST_F(ServerFixture, KeepAliveAndPipelining) {
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  const std::string first = Reply("HTTP/1.1", "a/test1 OK\n");
  client.Send("GET /test1 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(NoDate(client.Read(WireSize(first))), first);
  // The same connection takes the next requests, several in one write, answered in order.
  client.Send(
      "GET /test2 HTTP/1.1\r\nHost: b\r\n\r\nPOST / HTTP/1.1\r\nHost: c\r\n"
      "Content-Length: 4\r\n\r\nbodyGET /test1 HTTP/1.1\r\nHost: d\r\n"
      "Connection: close\r\n\r\n");
  const std::string rest = Reply("HTTP/1.1", "b/test2 OK\n") + Reply("HTTP/1.1", "c/ OK\n") +
                           Reply("HTTP/1.1", "d/test1 OK\n", "Connection: close\r\n");
  EXPECT_EQ(NoDate(client.Read()), rest);
  EXPECT_TRUE(client.Closed());
}

// A client that ends its side right after its requests, so that the end of the stream arrives
// with them, gets every reply and then the server's close: the connection is not left open.
TEST_F(ServerFixture, PeerThatEndsItsSideIsAnsweredAndClosed) {
  const std::string request = "GET /test2 HTTP/1.1\r\nHost: e\r\n\r\n";
  const std::string reply = Reply("HTTP/1.1", "e/test2 OK\n");
  for (int i = 0; i < 20; ++i) {
    Client client(port_);
    ASSERT_TRUE(client.Connected());
    client.Send(request + request);
    client.ShutdownSending();
    EXPECT_EQ(NoDate(client.Read(std::string::npos, 2s)), reply + reply);
    ASSERT_TRUE(client.Closed()) << "round " << i;
  }
}

// A connection that has gone quiet after a reply waits without reading; whatever comes next,
// in whatever pieces and at whatever moment, must wake it.
TEST_F(ServerFixture, QuietConnectionWakesForEveryShapeOfInput) {
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  const std::string request = "GET /test1 HTTP/1.1\r\nHost: q\r\n\r\n";
  const std::string reply = Reply("HTTP/1.1", "q/test1 OK\n");
  auto expectReplies = [&](int count) {
    std::string expected;
    for (int i = 0; i < count; ++i) expected += reply;
    EXPECT_EQ(NoDate(client.Read(WireSize(expected))), expected);
  };

  // Back to back: the next request leaves as soon as the reply has come.
  for (int i = 0; i < 200; ++i) {
    client.Send(request);
    expectReplies(1);
  }
  // Split: pieces with pauses, so that each arrives on a waiting connection.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{5}, request.size() - 1}) {
    client.Send(request.substr(0, cut));
    std::this_thread::sleep_for(20ms);
    client.Send(request.substr(cut));
    expectReplies(1);
  }
  // Pipelined: the second request is sent before the first reply is read.
  client.Send(request + request);
  expectReplies(2);
  client.Send(request);
  client.Send(request);
  expectReplies(2);
  // A request that fills the read buffer exactly is followed by more bytes than fit at once.
  const std::string padded =
      "GET /test1 HTTP/1.1\r\nHost: q\r\nX-Pad: " + std::string(16 * 1024 - 41, 'p') + "\r\n\r\n";
  ASSERT_EQ(padded.size(), 16U * 1024);
  client.Send(padded + padded + padded + request);
  expectReplies(4);
}

// A request cut short waits in its connection's own buffer: the buffer its event loop shares
// between connections is left empty for the next connection's request, here one that starts
// with an empty line, as a client may send after a body.
TEST(TestServerTest, PartialRequestLeavesNothingBehindForTheNextConnection) {
  helper::TestServer server{0, 1, {.loop = test::LoopUnderTest()}};
  const base::Result<int> port = server.Listen();
  ASSERT_TRUE(port) << port.Error();
  std::thread accept([&server] { server.Serve(); });
  Client first(*port);
  ASSERT_TRUE(first.Connected());
  first.Send("GET /test1 HTTP/1.1\r\nHost: a\r\n");
  std::this_thread::sleep_for(100ms);  // read by the server before the next client comes
  Client second(*port);
  ASSERT_TRUE(second.Connected());
  const std::string secondReply = Reply("HTTP/1.1", "b/test2 OK\n");
  second.Send("\r\nGET /test2 HTTP/1.1\r\nHost: b\r\n\r\n");
  EXPECT_EQ(NoDate(second.Read(WireSize(secondReply))), secondReply);
  const std::string firstReply = Reply("HTTP/1.1", "a/test1 OK\n");
  first.Send("\r\n");
  EXPECT_EQ(NoDate(first.Read(WireSize(firstReply))), firstReply);
  server.Stop();
  accept.join();
}

TEST_F(ServerFixture, LongRepliesChunkedOn11AndCloseDelimitedOn10) {
  const std::string host(5000, 'h');
  const std::string body = host + "/test1 OK\n";
  for (const char* version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    test::Process curl(
        Options({"/usr/bin/curl", "-sS", "-D", "-", version[2] == '1' ? "--http1.1" : "--http1.0",
                 "-H", "Host: " + host, "http://127.0.0.1:" + std::to_string(port_) + "/test1"}));
    ASSERT_TRUE(curl.WaitExit(10s));
    EXPECT_EQ(curl.ExitCode(), 0) << curl.Stderr();
    const std::string out = curl.Stdout();
    const std::size_t split = out.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string head = out.substr(0, split + 2);
    EXPECT_EQ(out.substr(split + 4), body);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, version[2] == '1');
  }
  // The raw chunked framing, on a connection that stays open.
  Client client(port_);
  client.Send("GET /test1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  const std::string expected =
      "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n1392\r\n" +
      body + "\r\n0\r\n\r\n";
  EXPECT_EQ(NoDate(client.Read(WireSize(expected))), expected);
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string next = Reply("HTTP/1.1", "x/ OK\n");
  EXPECT_EQ(NoDate(client.Read(WireSize(next))), next);
}

TEST_F(ServerFixture, RefusalArrivesWholeThoughTheClientIsStillSending) {
  Client client(port_);
  // Far more than the head limit, sent before reading: the reply must not be lost to a reset.
  const std::string flood = "GET / HTTP/1.1\r\nX: " + std::string(3'000'000, 'a');
  std::thread sender([&] { client.Send(flood); });
  EXPECT_EQ(client.Read(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_TRUE(client.Closed());
  sender.join();
}

// A reply too long to be held back: chunked on HTTP/1.1, delimited by the close on HTTP/1.0.
std::string LongReply(std::string_view version, std::string_view body,
                      std::string_view extra = "") {
  std::string reply = std::string(version) +
                      " 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                      std::string(extra);
  if (version == "HTTP/1.0") return reply + "\r\n" + std::string(body);
  std::ostringstream size;
  size << std::hex << body.size();
  return reply + "Transfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" + std::string(body) +
         "\r\n0\r\n\r\n";
}

// NoDate for replies of megabytes: every "Date: " value up to its line end becomes "DATE".
std::string NoDates(std::string text) {
  for (std::size_t at = text.find("\r\nDate: "); at != std::string::npos;
       at = text.find("\r\nDate: ", at + 1)) {
    const std::size_t value = at + 8;
    const std::size_t end = text.find("\r\n", value);
    if (end == std::string::npos) break;
    text.replace(value, end - value, "DATE");
  }
  return text;
}

// Empty when `got` is `expected`; otherwise where they part, without printing megabytes.
std::string Difference(const std::string& got, const std::string& expected) {
  if (got == expected) return {};
  const auto split = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(split.first - got.begin());
  return "got " + std::to_string(got.size()) + " bytes, expected " +
         std::to_string(expected.size()) + "; they part at byte " + std::to_string(at) +
         ": got \"" + got.substr(at, 40) + "\", expected \"" + expected.substr(at, 40) + "\"";
}

// What the client does while it reads the replies.
enum class WhileReading {
  kNothing,
  kChatter,      // sends 1 KiB after each piece it has read
  kFlood,        // sends as fast as the connection takes, until it is cut
  kFastFlood,    // the same with the system's socket buffers, which take far more at a time
  kTrickle,      // sends 1 KiB every 20 ms, until the connection is cut
  kByteTrickle,  // sends 1 byte every 20 ms, until the connection is cut
  kSomeThenEnd,  // sends 512 KiB, then ends its sending side
};

struct SlowReaderCase {
  const char* name;
  std::string request;   // sent first, whole
  std::string expected;  // every reply, Date values as "DATE", before the server's close
  WhileReading sending;
};

// A client behind a slow link: socket buffers of a few KiB, replies read in small pieces with
// pauses. Every reply arrives whole before the server's close, though the client keeps sending
// after the request that closes the connection: what it sends is read and dropped until it
// closes, for the server's whole linger time and not longer, and until it has been quiet for a
// while; one that stops and ends its side is read to its end.
TEST_F(ServerFixture, SlowReaderGetsEveryReplyWhole) {
  constexpr std::size_t kSome = std::size_t{512} * 1024;
  const std::string refused =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  const std::string badRequest = "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n";
  const std::string closeHost(200'000, 'c');
  const std::string pipelineHost(900'000, 'p');
  // More than the server's socket takes at once, so that replies wait in the server.
  std::string pipelined;
  std::string pipelinedReplies;
  for (int i = 0; i < 8; ++i) {
    const char* last = i == 7 ? "Connection: close\r\n" : "";
    pipelined += "GET /test1 HTTP/1.1\r\nHost: " + pipelineHost + "\r\n" + last + "\r\n";
    pipelinedReplies += LongReply("HTTP/1.1", pipelineHost + "/test1 OK\n", last);
  }
  const std::vector<SlowReaderCase> cases = {
      {"reply then close, the client sending on",
       "GET /test1 HTTP/1.1\r\nHost: " + closeHost + "\r\nConnection: close\r\n\r\n",
       LongReply("HTTP/1.1", closeHost + "/test1 OK\n", "Connection: close\r\n"),
       WhileReading::kChatter},
      {"reply delimited by the close, the client sending on",
       "GET /test2 HTTP/1.0\r\nHost: " + closeHost + "\r\n\r\n",
       LongReply("HTTP/1.0", closeHost + "/test2 OK\n"), WhileReading::kChatter},
      {"eight large pipelined replies", pipelined, pipelinedReplies, WhileReading::kNothing},
      {"refused, then a flood", badRequest, refused, WhileReading::kFlood},
      {"refused, then a fast flood", badRequest, refused, WhileReading::kFastFlood},
      {"refused, then a trickle", badRequest, refused, WhileReading::kTrickle},
      {"refused, then a trickle of single bytes", badRequest, refused, WhileReading::kByteTrickle},
      {"refused, then some more and the end", badRequest, refused, WhileReading::kSomeThenEnd},
  };
  for (const SlowReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_, c.sending == WhileReading::kFastFlood ? 0 : 4096);
    ASSERT_TRUE(client.Connected());
    std::atomic<bool> requestSent{false};
    Client::Sending sending;
    std::size_t sentBeforeEnd = 0;
    std::thread sender([&] {
      client.Send(c.request);
      requestSent = true;
      if (c.sending == WhileReading::kSomeThenEnd) {
        sentBeforeEnd = client.Send(std::string(kSome, 's'));
        client.ShutdownSending();
      }
      if (c.sending == WhileReading::kFlood || c.sending == WhileReading::kFastFlood) {
        sending = client.SendUntilCut(std::string(std::size_t{16} * 1024, 'f'), 0ms, 10s);
      } else if (c.sending == WhileReading::kTrickle) {
        sending = client.SendUntilCut(std::string(1024, 't'), 20ms, 10s);
      } else if (c.sending == WhileReading::kByteTrickle) {
        sending = client.SendUntilCut("t", 20ms, 10s);
      }
    });
    const std::string chatter(1024, 'x');
    const std::string got = client.ReadSlowly(4096, 200us, [&] {
      if (c.sending == WhileReading::kChatter && requestSent) client.Send(chatter);
    });
    sender.join();
    EXPECT_EQ(Difference(NoDates(got), c.expected), "");
    EXPECT_TRUE(client.Closed());
    if (c.sending == WhileReading::kFlood || c.sending == WhileReading::kFastFlood ||
        c.sending == WhileReading::kTrickle || c.sending == WhileReading::kByteTrickle) {
      // Sending on, it is read until the linger time is over, and then cut.
      EXPECT_TRUE(sending.cut) << sending.accepted;
      EXPECT_GE(sending.took, kLingerTotal - 100ms);
    } else if (c.sending == WhileReading::kSomeThenEnd) {
      // The server reads all of it, so the client's sends never wait for a cut.
      EXPECT_EQ(sentBeforeEnd, kSome);
    }
  }
}

// A client that sends a large upload whole before it reads, as proxies do, gets its reply and
// keeps its connection, whether the body's size is declared or chunked, and whether it waits to
// be told to send it.
TEST_F(ServerFixture, LargeUploadsAreReadAndTheirRepliesArrive) {
  const std::string body(std::size_t{5} * 1000 * 1000, 'u');
  const std::string chunk = "4c4b40\r\n" + body + "\r\n0\r\n\r\n";  // 0x4c4b40 = 5,000,000
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string next = "GET /test2 HTTP/1.1\r\nHost: u\r\n\r\n";
  const std::string replies = Reply("HTTP/1.1", "u/test1 OK\n") + Reply("HTTP/1.1", "u/test2 OK\n");
  const std::string head = "POST /test1 HTTP/1.1\r\nHost: u\r\n";
  struct Upload {
    const char* name;
    std::string request;
    std::string expected;
  };
  const std::vector<Upload> uploads = {
      {"declared length", head + length + body + next, replies},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk + next, replies},
      {"told to go on first", head + "Expect: 100-continue\r\n" + length + body + next,
       "HTTP/1.1 100 Continue\r\n\r\n" + replies},
  };
  for (const Upload& upload : uploads) {
    SCOPED_TRACE(upload.name);
    Client client(port_);
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Send(upload.request), upload.request.size());
    EXPECT_EQ(NoDate(client.Read(WireSize(upload.expected))), upload.expected);
    EXPECT_FALSE(client.Closed());
  }
}

TEST_F(ServerFixture, IdleConnectionsAndCurlAgree) {
  std::vector<std::unique_ptr<Client>> idle;
  idle.reserve(50);
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<Client>(port_));
  test::Process curl(Options({"/usr/bin/curl", "-sS", "-i",
                              "http://127.0.0.1:" + std::to_string(port_) + "//x/../test2?q=1"}));
  ASSERT_TRUE(curl.WaitExit(10s));
  EXPECT_EQ(NoDate(curl.Stdout()),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /test2?q=1\r\nDate: DATE\r\n"
            "Content-Length: 0\r\n\r\n");
  for (auto& client : idle) {
    client->Send("GET / HTTP/1.1\r\nHost: i\r\n\r\n");
    const std::string expected = Reply("HTTP/1.1", "i/ OK\n");
    EXPECT_EQ(NoDate(client->Read(WireSize(expected))), expected);
  }
}

TEST(TestServerTest, PortInUse) {
  // Hold an ephemeral port the way another process would.
  const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin6_port);

  helper::TestServer server(port, 1, {.loop = test::LoopUnderTest()});
  const base::Result<int> held = server.Listen();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.Error(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");
  ::close(holder);

  for (const std::int64_t bad : {std::int64_t{-1}, std::int64_t{65536}}) {
    helper::TestServer invalid(bad, 1);
    const base::Result<int> refused = invalid.Listen();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Error(), "listen tcp: address " + std::to_string(bad) + ": invalid port");
  }
}

// The highest port is a port: opening it may fail only as a bind can.
TEST(ListenerTest, HighestPortIsValid) {
  const auto listener = helper::http::Listener::Open(65535);
  if (!listener) {
    EXPECT_EQ(listener.Error().find("invalid port"), std::string::npos) << listener.Error();
  }
}

// Each accepted connection is handed on with Nagle's delay off and keep-alive probes on, so that
// small replies go at once and a vanished peer is found without any read time limit.
TEST(ListenerTest, AcceptedConnectionsCarryTheirOptions) {
  auto listener = helper::http::Listener::Open(0);
  ASSERT_TRUE(listener) << listener.Error();
  struct Option {
    const char* name;
    int level;
    int option;
    int expected;
  };
  const std::array<Option, 4> options = {{
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
  }};
  std::array<int, options.size()> seen{};
  seen.fill(-1);
  std::atomic<bool> adopted{false};
  std::thread accept([&] {
    (*listener)->Serve([&](int fd) {
      for (std::size_t i = 0; i < options.size(); ++i) {
        socklen_t length = sizeof seen[i];
        if (::getsockopt(fd, options[i].level, options[i].option, &seen[i], &length) != 0) {
          seen[i] = -2;
        }
      }
      ::close(fd);
      adopted = true;
      return true;
    });
  });
  {
    const Client client((*listener)->Port());
    EXPECT_TRUE(client.Connected());
    for (int i = 0; i < 500 && !adopted; ++i) std::this_thread::sleep_for(10ms);
  }
  (*listener)->Stop();
  accept.join();
  ASSERT_TRUE(adopted);
  for (std::size_t i = 0; i < options.size(); ++i) {
    SCOPED_TRACE(options[i].name);
    EXPECT_EQ(seen[i], options[i].expected);
  }
}

// The public entry as the program uses it, in a subprocess: the running line comes first, then
// the error line for a port that is held; the same port twice gives one server and one error.
TEST(StartTestHTTPServerTest, RunningLineThenErrorOrService) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string held = std::to_string(ntohs(address.sin_port));
  ASSERT_EQ(::listen(holder, 1), 0);

  // A free port for the pair: bound and released again just before the probe starts.
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  length = sizeof any;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length);
  const int freePort = ntohs(any.sin6_port);
  const std::string free = std::to_string(freePort);
  ::close(probe);

  test::Process process(ProbeOptions({HTTP_SERVER_PROBE, "start", held, free, free}));
  const std::string running = "Test server is running at http://";
  ASSERT_TRUE(process.WaitForStderr("listen tcp :" + held + ": bind: address already in use", 5s));
  ASSERT_TRUE(process.WaitForStderr(": bind: address already in use\n", 5s));
  // Wait for both error lines: the held port's and one of the two free-port servers'.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto errors = [&] {
    int count = 0;
    for (const std::string& line : test::Lines(process.Stderr())) {
      if (line.find("address already in use") != std::string::npos) ++count;
    }
    return count;
  };
  while (errors() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::vector<std::string> lines = test::Lines(process.Stderr());
  ASSERT_EQ(lines.size(), 5U) << process.Stderr();
  const std::regex stamp = test::LogLine();
  int runningLines = 0;
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, stamp)) << line;
    if (match[1].str().rfind(running, 0) == 0) ++runningLines;
  }
  EXPECT_EQ(runningLines, 3);
  EXPECT_EQ(errors(), 2);
  // The held port's running line comes before its error line.
  const std::string all = process.Stderr();
  EXPECT_LT(all.find(":" + held + "\n"), all.find("listen tcp :" + held + ":"));

  Client client(freePort);
  ASSERT_TRUE(client.Connected());
  client.Send("GET /test1 HTTP/1.1\r\nHost: localhost:" + free + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(client.Read().find("\r\n\r\nlocalhost:" + free + "/test1 OK\n"), std::string::npos);
  process.Signal(SIGKILL);
  ::close(holder);
}

// With the open-file limit forced low, running out of descriptors is logged with a pause that
// doubles up to a second, serving resumes by itself once descriptors are free again, and the next
// run of failures starts again from the shortest pause.
TEST(TestServerFaultTest, RunningOutOfDescriptorsBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker built with it probes object types through a pipe, which
  // fails when no descriptor is left, and then reports every virtual call as bad.
  GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors";
#endif
  test::Process process(ProbeOptions({HTTP_SERVER_PROBE, "limit", "24"}));
  ASSERT_TRUE(process.WaitForStdout("\n", 5s));
  const int port = std::stoi(process.Stdout());
  const std::regex line =
      test::LogLine("http: Accept error: accept tcp \\[::\\]:" + std::to_string(port) +
                    ": accept4: too many open files; retrying in (\\d+m?s)");
  // The pause of each line logged so far; a line of another kind stands as it is.
  auto delays = [&] {
    std::vector<std::string> found;
    for (const std::string& text : test::Lines(process.Stderr())) {
      std::smatch match;
      found.push_back(std::regex_match(text, match, line) ? match[1].str() : text);
    }
    return found;
  };
  // Waits until `done(delays)` holds.
  auto waitFor = [&](const std::function<bool(const std::vector<std::string>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(delays())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto served = [&](const std::string& host) {
    Client client(port);
    client.Send("GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    return client.Read(std::string::npos, 10s).find("\r\n\r\n" + host + "/ OK\n") !=
           std::string::npos;
  };

  std::vector<std::unique_ptr<Client>> hogs;
  hogs.reserve(40);
  for (int i = 0; i < 40; ++i) hogs.push_back(std::make_unique<Client>(port));
  // Ten pauses: up to the cap and one more at it.
  ASSERT_TRUE(waitFor([](const std::vector<std::string>& now) { return now.size() >= 10; }))
      << process.Stderr();
  hogs.clear();  // the server sees the peers close and frees their descriptors
  EXPECT_TRUE(served("back"));
  // Every failure from here on follows the accept of that client.
  const std::size_t before = delays().size();
  for (int i = 0; i < 40; ++i) hogs.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(waitFor([&](const std::vector<std::string>& now) { return now.size() > before; }))
      << process.Stderr();
  process.Signal(SIGKILL);
  ASSERT_TRUE(process.WaitExit(5s));

  const std::vector<std::string> all = delays();
  for (const std::string& delay : all) EXPECT_TRUE(std::regex_match(delay, std::regex("\\d+m?s")));
  ASSERT_GE(all.size(), 10U);
  const std::vector<std::string> first(all.begin(), all.begin() + 10);
  EXPECT_EQ(first, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s"}));
  EXPECT_EQ(all[before], "5ms");
}

// An accept failure that says nothing about the listening socket is logged and retried with a
// growing pause; any other is logged once and ends the accept loop. Every accept of the probe
// fails with the row's error.
// Where the system has no IPv6, the server listens on IPv4 alone and serves as before.
TEST(TestServerFaultTest, WithoutIPv6TheServerListensOnIPv4) {
  test::Process process(ProbeOptions({HTTP_SERVER_PROBE, "no-ipv6"}));
  if (!process.WaitForStdout("\n", 5s) && process.WaitExit(1s) && process.ExitCode() == 4) {
    GTEST_SKIP() << "no system call filter in this environment";
  }
  const std::string printed = process.Stdout();
  ASSERT_TRUE(!printed.empty() && std::isdigit(static_cast<unsigned char>(printed[0])))
      << printed << process.Stderr();
  const int port = std::stoi(printed);
  const std::string reply =
      test::Exchange(port, "GET /test1 HTTP/1.1\r\nHost: v4\r\nConnection: close\r\n\r\n", 5s)
          .value_or("(no connection)");
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\r\n\r\nv4/test1 OK\n"), std::string::npos) << reply;
  process.Signal(SIGKILL);
  EXPECT_TRUE(process.WaitExit(5s));
}

TEST(TestServerFaultTest, AcceptFailuresAreRetriedOnlyWhenTheyPass) {
  struct Row {
    int error;
    bool retried;
  };
  const std::vector<Row> rows = {
      {EMFILE, true},       {ENFILE, true},     {ENOBUFS, true},     {ENOMEM, true},
      {ECONNABORTED, true}, {ECONNRESET, true}, {ETIMEDOUT, true},   {EPROTO, true},
      {EPERM, true},        {ENETDOWN, true},   {ENETUNREACH, true}, {EHOSTDOWN, true},
      {EHOSTUNREACH, true}, {ENONET, true},     {ENOPROTOOPT, true}, {EBADF, false},
      {EINVAL, false},      {ENOTSOCK, false},  {EOPNOTSUPP, false}, {EFAULT, false},
  };
  for (const Row& row : rows) {
    const std::string text = base::ErrnoText(row.error);
    SCOPED_TRACE(text);
    test::Process process(
        ProbeOptions({HTTP_SERVER_PROBE, "accept-fails", std::to_string(row.error)}));
    if (!process.WaitForStdout("\n", 5s) && process.WaitExit(1s) && process.ExitCode() == 4) {
      GTEST_SKIP() << "no system call filter in this environment";
    }
    ASSERT_NE(process.Stdout(), "") << process.Stderr();
    const std::string failure =
        "accept tcp \\[::\\]:" + std::to_string(std::stoi(process.Stdout())) + ": accept4: " + text;
    if (row.retried) {
      ASSERT_TRUE(process.WaitForStderr("retrying in 10ms\n", 5s)) << process.Stderr();
      const std::vector<std::string> lines = test::Lines(process.Stderr());
      ASSERT_GE(lines.size(), 2U);
      EXPECT_TRUE(std::regex_match(
          lines[0], test::LogLine("http: Accept error: " + failure + "; retrying in 5ms")))
          << lines[0];
      process.Signal(SIGKILL);
      ASSERT_TRUE(process.WaitExit(5s));
      EXPECT_EQ(process.Stdout().find("accept loop ended"), std::string::npos);
    } else {
      ASSERT_TRUE(process.WaitForStdout("accept loop ended\n", 5s)) << process.Stderr();
      ASSERT_TRUE(process.WaitExit(5s));
      const std::vector<std::string> lines = test::Lines(process.Stderr());
      ASSERT_EQ(lines.size(), 1U) << process.Stderr();
      EXPECT_TRUE(std::regex_match(lines[0], test::LogLine(failure))) << lines[0];
    }
  }
}

// What became of one request with "Connection: close".
enum class Answer : std::uint8_t { kServed, kClosedUnanswered, kLeftWaiting };

void PrintTo(Answer answer, std::ostream* out) {
  constexpr std::array<const char*, 3> kNames = {"served", "closed unanswered", "left waiting"};
  *out << kNames.at(static_cast<std::size_t>(answer));
}

Answer Ask(int port, const std::string& host) {
  Client client(port);
  client.Send("GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  const std::string reply = client.Read(std::string::npos, 5s);
  if (!client.Closed()) return Answer::kLeftWaiting;
  if (reply.empty()) return Answer::kClosedUnanswered;
  EXPECT_NE(reply.find("\r\n\r\n" + host + "/ OK\n"), std::string::npos) << reply;
  return Answer::kServed;
}

// Starts the probe whose workers' waits fail; false when the system has no call filter.
bool StartFailingWaits(test::Process& process) {
  return process.WaitForStdout("\n", 5s) || !process.WaitExit(1s) || process.ExitCode() != 4;
}

const std::string kWaitFailed =
    std::string("http: worker: ") +
    (test::LoopUnderTest() == helper::http::WorkerPool::Loop::kCompletion ? "io_uring_enter"
                                                                          : "epoll_wait") +
    ": invalid argument";

// A worker whose event loop fails closes the connection it holds, unanswered, and leaves the
// turn: of the first two clients of a pair of workers one is cut, and every later one is served
// by the worker that remains.
TEST(TestServerFaultTest, AWorkerWhoseWaitFailsLeavesTheTurn) {
  test::Process process(ProbeOptions({HTTP_SERVER_PROBE, "wait-fails", "2", "1"}));
  if (!StartFailingWaits(process)) GTEST_SKIP() << "no system call filter in this environment";
  ASSERT_NE(process.Stdout(), "") << process.Stderr();
  const int port = std::stoi(process.Stdout());

  std::vector<Answer> first = {Ask(port, "first0"), Ask(port, "first1")};
  std::sort(first.begin(), first.end());
  ASSERT_EQ(first, (std::vector<Answer>{Answer::kServed, Answer::kClosedUnanswered}))
      << process.Stderr();
  ASSERT_TRUE(process.WaitForStderr("\n", 5s));
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(Ask(port, "later" + std::to_string(i)), Answer::kServed) << i << process.Stderr();
  }
  const std::vector<std::string> lines = test::Lines(process.Stderr());
  ASSERT_EQ(lines.size(), 1U) << process.Stderr();
  EXPECT_TRUE(std::regex_match(lines[0], test::LogLine(kWaitFailed))) << lines[0];
  EXPECT_EQ(process.Stdout().find("accept loop ended"), std::string::npos);
  process.Signal(SIGKILL);
  ASSERT_TRUE(process.WaitExit(5s));
}

// When no worker is left, the next client is closed unanswered, the accept loop ends with a line
// that says why, the port refuses clients, and the server still measures and stops without
// waiting on the ended worker.
TEST(TestServerFaultTest, WithNoWorkerLeftTheAcceptLoopEnds) {
  test::Process process(ProbeOptions({HTTP_SERVER_PROBE, "wait-fails", "1", "1"}));
  if (!StartFailingWaits(process)) GTEST_SKIP() << "no system call filter in this environment";
  ASSERT_NE(process.Stdout(), "") << process.Stderr();
  const int port = std::stoi(process.Stdout());

  ASSERT_EQ(Ask(port, "first"), Answer::kClosedUnanswered) << process.Stderr();
  ASSERT_TRUE(process.WaitForStderr("\n", 5s));
  EXPECT_EQ(Ask(port, "next"), Answer::kClosedUnanswered) << process.Stderr();
  ASSERT_TRUE(process.WaitForStdout("held 0\n", 5s)) << process.Stdout() << process.Stderr();
  EXPECT_FALSE(test::PortAccepts(port));
  process.Signal(SIGTERM);
  ASSERT_TRUE(process.WaitExit(5s));
  EXPECT_EQ(process.ExitCode(), 0);
  EXPECT_EQ(process.Stdout(), std::to_string(port) + "\naccept loop ended\nheld 0\n");
  const std::vector<std::string> lines = test::Lines(process.Stderr());
  ASSERT_EQ(lines.size(), 2U) << process.Stderr();
  EXPECT_TRUE(std::regex_match(lines[0], test::LogLine(kWaitFailed))) << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], test::LogLine("accept tcp \\[::\\]:" + std::to_string(port) +
                                               ": no worker left to serve connections")))
      << lines[1];
}

// The loop is chosen as the server starts: io_uring where the kernel grants the ring, and where a
// system call filter refuses it (as many container runtimes do), the epoll loop, which serves
// the same. Asked for the completion loop alone, the pool says why it cannot start.
TEST(TestServerFaultTest, WhereTheKernelRefusesTheRingTheEpollLoopServes) {
  struct Row {
    bool filtered;
    const char* choice;
    std::string expected;  // the first line
  };
  const std::string refused = test::CompletionRefused();
  const std::vector<Row> rows = {
      {false, "best", refused.empty() ? "completion" : "epoll"},
      {true, "best", "epoll"},
      {true, "completion", "failed: io_uring_setup: operation not permitted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.filtered ? "filtered, " : "") + row.choice);
    std::vector<std::string> argv = {HTTP_SERVER_PROBE, "loop", row.choice};
    if (row.filtered) argv.insert(argv.begin(), WITHOUT_IO_URING);
    test::Process process(ProbeOptions(argv));
    ASSERT_TRUE(process.WaitForStdout("\n", 5s)) << process.Stderr();
    const std::vector<std::string> lines = test::Lines(process.Stdout());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], row.expected);
    if (row.expected.starts_with("failed")) continue;
    ASSERT_TRUE(test::WaitUntil([&] { return test::Lines(process.Stdout()).size() >= 2; }, 5s))
        << process.Stdout();
    const int port = std::stoi(test::Lines(process.Stdout()).at(1));
    EXPECT_EQ(Ask(port, "h"), Answer::kServed);
    process.Signal(SIGKILL);
    ASSERT_TRUE(process.WaitExit(5s));
  }
}

// Connections their clients reset, in the middle of a request, are closed at once: with room for
// 24 descriptors, forty resets in a row still leave room for the next client.
TEST(TestServerFaultTest, ResetConnectionsGiveTheirDescriptorsBack) {
  test::Process process(ProbeOptions({HTTP_SERVER_PROBE, "limit", "24"}));
  ASSERT_TRUE(process.WaitForStdout("\n", 5s));
  const int port = std::stoi(process.Stdout());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr), 1);
  const std::string_view partial = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(fd);
  }
  Client client(port);
  client.Send("GET / HTTP/1.1\r\nHost: after\r\nConnection: close\r\n\r\n");
  EXPECT_NE(client.Read(std::string::npos, 10s).find("\r\n\r\nafter/ OK\n"), std::string::npos)
      << process.Stderr();
  process.Signal(SIGKILL);
  ASSERT_TRUE(process.WaitExit(5s));
}

}  // namespace
