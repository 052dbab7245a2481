// What the test server's workers hold, over real sockets on 127.0.0.1: they go back to their idle
// footprint however a connection ends, a client that does not read holds little of their
// memory, and large heads together stay within the budget without a request being lost.
#include "helper/http/worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "helper/http/connection.hpp"
#include "helper/http/router.hpp"
#include "helper/http/session.hpp"
#include "helper/http/test_server.hpp"
#include "support/http_client.hpp"
#include "support/loop.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace http = helper::http;

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kSmallRequest = "GET /x HTTP/1.1\r\nHost:\r\n\r\n";
// The linger times of the pools the tests start themselves.
constexpr std::chrono::milliseconds kLingerQuiet{300};
constexpr std::chrono::milliseconds kLingerTotal{1000};

using Peer = test::Client;

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

// A request whose head is about `size` bytes: one long field, with no end of head.
std::string LargeHeadStart(std::size_t size, std::string_view host = "") {
  std::string head = "GET /test1 HTTP/1.1\r\nHost: " + std::string(host) + "\r\nX-Pad: ";
  head.append(size - head.size(), 'p');
  return head;
}

// A pool of one worker fed by an accept loop of the test's own, so that the test can also drop
// the connections of its router.
class FootprintTest : public testing::Test {
 protected:
  explicit FootprintTest(std::size_t budget = 0,
                         std::chrono::milliseconds lingerQuiet = kLingerQuiet,
                         std::chrono::milliseconds lingerTotal = kLingerTotal,
                         unsigned receiveBlocks = 0)
      : budget_(budget),
        lingerQuiet_(lingerQuiet),
        lingerTotal_(lingerTotal),
        receiveBlocks_(receiveBlocks) {}

  void SetUp() override {
    base::Result<std::unique_ptr<http::WorkerPool>> pool =
        http::WorkerPool::Start(1, {.heldBudget = budget_,
                                    .lingerQuiet = lingerQuiet_,
                                    .lingerTotal = lingerTotal_,
                                    .loop = test::LoopUnderTest(),
                                    .receiveBlocks = receiveBlocks_});
    ASSERT_TRUE(pool) << pool.Error();
    pool_ = std::move(*pool);
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::listen(listener_.Get(), 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }

  // Connects a peer and hands the server's end to the pool, to be served by `router`.
  // `buffers` > 0 makes the peer's receive buffer and the server's send buffer that small.
  std::unique_ptr<Peer> Connect(const http::Router& router, int buffers = 0) {
    auto peer = std::make_unique<Peer>(port_, Peer::ReceiveBuffer{buffers});
    const int accepted = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    lastAccepted_ = accepted;
    if (buffers > 0) ::setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
    pool_->Adopt(accepted, router);
    return peer;
  }
  std::unique_ptr<Peer> Connect() { return Connect(router_); }

  // Waits until the pool holds `connections` connections and nothing else, and returns what it
  // holds then (or at the deadline).
  http::WorkerPool::Footprint WaitForIdle(std::size_t connections) {
    http::WorkerPool::Footprint seen;
    test::WaitUntil(
        [&] {
          seen = pool_->Measure();
          return seen.connections == connections && seen.heldBytes == 0 && seen.keptBytes == 0;
        },
        6s, 20ms);
    return seen;
  }

  // Waits up to 5 s until the pool holds no connection; the count it holds then.
  std::size_t WaitForNoConnections() {
    test::WaitUntil([&] { return pool_->Measure().connections == 0; }, 5s);
    return pool_->Measure().connections;
  }

  const std::size_t budget_;
  const std::chrono::milliseconds lingerQuiet_;
  const std::chrono::milliseconds lingerTotal_;
  const unsigned receiveBlocks_;
  http::Router router_ = http::MakeTestRouter();
  http::Router otherRouter_ = http::MakeTestRouter();  // another server's, on the same pool
  std::unique_ptr<http::WorkerPool> pool_;
  base::UniqueFd listener_;
  int port_ = 0;
  int lastAccepted_ = -1;  // the server's end of the last connection, owned by the pool
};

// Every way a connection ends gives its buffers back and lets the worker give back what it
// kept for reuse: a request sent in two pieces makes the connection take a pooled buffer, and a
// large head makes it grow one, so the worker holds something to give back in each case.
TEST_F(FootprintTest, WorkerReturnsToItsIdleFootprintHoweverAConnectionEnds) {
  const std::string keepAlive = "GET /test1 HTTP/1.1\r\nHost: f\r\n\r\n";
  const std::string close = "GET /test1 HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n";
  auto sendSplit = [](Peer& peer, std::string_view request) {
    peer.Send(request.substr(0, 10));
    std::this_thread::sleep_for(20ms);
    peer.Send(request.substr(10));
  };
  auto oneReply = [](const std::string& got) {
    return got.find("f/test1 OK\n") != std::string::npos;
  };
  // Replies that overflow small socket buffers: the connection's send waits for room.
  constexpr int kSmallBuffers = 4096;
  std::string pipelined;
  for (int i = 0; i < 400; ++i) pipelined += keepAlive;
  struct Case {
    const char* name;
    // Leaves the connection ended, or ending by itself; returns what must stay open meanwhile.
    std::function<std::vector<std::unique_ptr<Peer>>()> end;
    std::size_t remaining = 0;
  };
  const std::vector<Case> cases = {
      {"the peer closes",
       [&] {
         auto peer = Connect();
         sendSplit(*peer, keepAlive);
         EXPECT_TRUE(oneReply(peer->ReadUntil(oneReply)));
         peer->Close();
         return std::vector<std::unique_ptr<Peer>>{};
       }},
      {"the peer resets",
       [&] {
         auto peer = Connect();
         sendSplit(*peer, keepAlive);
         EXPECT_TRUE(oneReply(peer->ReadUntil(oneReply)));
         peer->Reset();
         return std::vector<std::unique_ptr<Peer>>{};
       }},
      {"we close, then the peer closes",
       [&] {
         auto peer = Connect();
         sendSplit(*peer, close);
         peer->Read(std::string::npos, 10s);
         EXPECT_TRUE(peer->Closed());
         peer->Close();
         return std::vector<std::unique_ptr<Peer>>{};
       }},
      {"we close and the peer keeps its socket open: the linger time runs out",
       [&] {
         auto peer = Connect();
         sendSplit(*peer, close);
         peer->Read(std::string::npos, 10s);
         EXPECT_TRUE(peer->Closed());
         std::vector<std::unique_ptr<Peer>> open;
         open.push_back(std::move(peer));
         return open;
       }},
      {"we refuse and the peer sends on, then goes quiet: the quiet time runs out",
       [&] {
         auto peer = Connect();
         sendSplit(*peer, "GET / HTTP/1.1\r\nHost: f\r\nBad Name: x\r\n\r\n");
         peer->ReadUntil(
             [](const std::string& got) { return got.find("400") != std::string::npos; });
         peer->Send(std::string(std::size_t{2} * 1024 * 1024, 'm'));
         std::vector<std::unique_ptr<Peer>> open;
         open.push_back(std::move(peer));
         return open;
       }},
      {"the server drops its connections, and only its own",
       [&] {
         auto stays = Connect(otherRouter_);
         auto peer = Connect();
         const int dropped = lastAccepted_;
         peer->Send(keepAlive.substr(0, 10));  // holds an incomplete request
         std::this_thread::sleep_for(50ms);
         // The worker is still reading a large head when it is asked to drop.
         stays->Send(LargeHeadStart(1'000'000, "f") + "\r\n\r\n");
         pool_->Drop(router_);
         // Closed by the time Drop returns: the router may be destroyed right after it.
         EXPECT_EQ(::fcntl(dropped, F_GETFD), -1);
         EXPECT_EQ(peer->Read(std::string::npos, 10s), "");
         EXPECT_TRUE(peer->Closed());
         // The other server's connection is still served.
         stays->Send(keepAlive);
         EXPECT_TRUE(oneReply(stays->ReadUntil(oneReply)));
         return std::vector<std::unique_ptr<Peer>>{};
       }},
      {"the peer closes at once after a request that closes the connection",
       [&] {
         auto peer = Connect();
         peer->Send(close);
         peer->Close();
         return std::vector<std::unique_ptr<Peer>>{};
       }},
      {"the peer resets while its replies are still being sent",
       [&] {
         auto peer = Connect(router_, kSmallBuffers);
         peer->Send(pipelined);
         EXPECT_TRUE(oneReply(peer->ReadUntil(oneReply)));
         peer->Reset();
         return std::vector<std::unique_ptr<Peer>>{};
       }},
      {"the server drops a connection whose replies are still being sent",
       [&] {
         auto peer = Connect(router_, kSmallBuffers);
         peer->Send(pipelined);
         EXPECT_TRUE(oneReply(peer->ReadUntil(oneReply)));
         pool_->Drop(router_);
         peer->Read(std::string::npos, 10s);
         EXPECT_TRUE(peer->Closed());
         return std::vector<std::unique_ptr<Peer>>{};
       }},
      {"many connections end at once, each in the middle of a request",
       [&] {
         std::vector<std::unique_ptr<Peer>> peers;
         peers.reserve(200);
         for (int i = 0; i < 200; ++i) {
           peers.push_back(Connect());
           peers.back()->Send(keepAlive.substr(0, 10));
         }
         EXPECT_TRUE(test::WaitUntil([&] { return pool_->Measure().heldBytes > 0; }, 5s));
         for (std::size_t i = 0; i < peers.size(); ++i) {
           if (i % 2 == 0) {
             peers[i]->Reset();
           } else {
             peers[i]->Close();
           }
         }
         return std::vector<std::unique_ptr<Peer>>{};
       }},
      {"a large head is answered while another connection stays",
       [&] {
         std::vector<std::unique_ptr<Peer>> open;
         open.push_back(Connect());
         auto peer = Connect();
         peer->Send(LargeHeadStart(1'000'000, "f") + "\r\n\r\n");
         EXPECT_TRUE(oneReply(peer->ReadUntil(oneReply)));
         peer->Close();
         return open;
       },
       1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<std::unique_ptr<Peer>> open = test.end();
    const http::WorkerPool::Footprint seen = WaitForIdle(test.remaining);
    EXPECT_EQ(seen.connections, test.remaining);
    EXPECT_EQ(seen.heldBytes, 0U);
    EXPECT_EQ(seen.keptBytes, 0U);
  }
}

// A loop that receives into blocks of a ring it provides has a receive that finds the ring
// empty try again once the blocks of its batch are back: with two blocks, requests of many
// connections that come at once are each answered.
class FewBlocksTest : public FootprintTest {
 protected:
  FewBlocksTest() : FootprintTest(0, kLingerQuiet, kLingerTotal, 2) {}
};

TEST_F(FewBlocksTest, ReceivesThatFindNoBlockTryAgain) {
  const std::string request = "GET /test1 HTTP/1.1\r\nHost: f\r\n\r\n";
  auto answered = [](const std::string& got) {
    return got.find("f/test1 OK\n") != std::string::npos;
  };
  std::vector<std::unique_ptr<Peer>> peers;
  peers.reserve(64);
  for (int i = 0; i < 64; ++i) peers.push_back(Connect());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (auto& peer : peers) peer->Send(request);
    for (auto& peer : peers) EXPECT_TRUE(answered(peer->ReadUntil(answered)));
  }
}

// Connections that each hold the start of a request at the same time each get a pooled block
// of their own, also once the blocks are ones given back by earlier connections.
TEST_F(FootprintTest, ConnectionsHoldingPartsOfRequestsAtOnceEachGetABlock) {
  constexpr std::size_t kBlock = http::kReadBufferSize;
  constexpr std::size_t kPeers = 3;
  const std::string request = "GET /test1 HTTP/1.1\r\nHost: f\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new blocks" : "blocks given back");
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < kPeers; ++i) {
      peers.push_back(Connect());
      peers.back()->Send(std::string_view(request).substr(0, 10));
    }
    test::WaitUntil([&] { return pool_->Measure().heldBytes >= kPeers * kBlock; }, 5s);
    ASSERT_EQ(pool_->Measure().heldBytes, kPeers * kBlock);
    for (const auto& peer : peers) {
      peer->Send(std::string_view(request).substr(10));
      EXPECT_NE(peer->ReadCounting("f/test1 OK\n", 1, 10s), 0U);
    }
  }
}

// The CPU time this process has used, every thread of it.
std::chrono::nanoseconds ProcessCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Whether the process, every thread of it, uses less than a quarter of the next 300 ms: a worker
// that spins on an event it does not act on uses about all of it.
testing::AssertionResult ProcessStaysIdle() {
  const auto cpuBefore = ProcessCpuTime();
  const auto wallBefore = Clock::now();
  std::this_thread::sleep_for(300ms);
  const auto cpu = ProcessCpuTime() - cpuBefore;
  const auto wall = Clock::now() - wallBefore;
  if (cpu < wall / 4) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "cpu " << cpu.count() << " ns over " << wall.count() << " ns";
}

// The smallest budget: its shared part is empty, so a second large head waits for the reserve.
class IdleWorkerTest : public FootprintTest {
 protected:
  IdleWorkerTest() : FootprintTest(1) {}
};

// A worker whose connections all wait, for their clients to read or for the budget, sleeps
// until something changes: were it woken for input it leaves unread, or for the end of a
// stream it does not read yet, it would spin, using about all of the time that passes.
TEST_F(IdleWorkerTest, ConnectionsThatWaitLeaveTheWorkerIdle) {
  constexpr int kSmallBuffers = 4096;
  std::string requests;
  for (int i = 0; i < 300; ++i) requests += kSmallRequest;  // one read; replies fill the buffers
  // The start of a head that has taken the budget's reserve, and of one that waits for it.
  auto headsThatWait = [&](bool halfClose) {
    std::vector<std::unique_ptr<Peer>> open;
    open.push_back(Connect());
    open.back()->Send(LargeHeadStart(600'000));
    test::WaitUntil([&] { return pool_->Measure().heldBytes >= 600'000; }, 5s);
    open.push_back(Connect());
    const std::string head = LargeHeadStart(100'000);
    EXPECT_GT(open.back()->SendSome(head), std::size_t{32} * 1024);  // more than is read at once
    if (halfClose) open.back()->ShutdownSending();
    return open;
  };
  struct Case {
    const char* name;
    std::function<std::vector<std::unique_ptr<Peer>>()> start;
  };
  const std::vector<Case> cases = {
      {"a client that does not read, its further requests unread",
       [&] {
         std::vector<std::unique_ptr<Peer>> open;
         open.push_back(Connect(router_, kSmallBuffers));
         open.back()->Send(requests + requests + requests + requests);
         return open;
       }},
      {"a half-closed client that does not read",
       [&] {
         std::vector<std::unique_ptr<Peer>> open;
         open.push_back(Connect(router_, kSmallBuffers));
         open.back()->Send(requests);
         open.back()->ShutdownSending();
         return open;
       }},
      {"a head that waits for the budget", [&] { return headsThatWait(false); }},
      {"a half-closed head that waits for the budget", [&] { return headsThatWait(true); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::unique_ptr<Peer>> open = test.start();
    std::this_thread::sleep_for(100ms);  // the worker has done what it can
    EXPECT_TRUE(ProcessStaysIdle());
    open.clear();
    WaitForNoConnections();
  }
}

// A copy of a socket's descriptor held elsewhere (a child between fork and exec holds them all)
// keeps the socket open after the worker closes its own, and the socket's registration with it.
// The worker must not hear of a connection it has ended: it would touch a freed connection, and
// spin on input it no longer reads. Here the worker ends a lingering connection whose quiet time
// has run out, and the client sends on.
TEST_F(FootprintTest, EndedConnectionWhoseSocketIsHeldElsewhereIsNotReportedAgain) {
  std::unique_ptr<Peer> peer = Connect();
  const base::UniqueFd copy(::dup(lastAccepted_));
  ASSERT_TRUE(copy);
  peer->Send("GET /test1 HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n");
  EXPECT_NE(peer->Read(std::string::npos, 10s).find("f/test1 OK"), std::string::npos);
  peer->Send(std::string(std::size_t{1024} * 1024, 'x'));
  ASSERT_EQ(WaitForNoConnections(), 0U);
  peer->Send("more");
  EXPECT_TRUE(ProcessStaysIdle());

  // The worker goes on serving.
  std::unique_ptr<Peer> next = Connect();
  next->Send("GET /test1 HTTP/1.1\r\nHost: g\r\n\r\n");
  const std::string reply = next->ReadUntil(
      [](const std::string& got) { return got.find("g/test1 OK") != std::string::npos; });
  EXPECT_NE(reply.find("g/test1 OK"), std::string::npos);
}

class SmallBudgetTest : public FootprintTest {
 protected:
  static constexpr std::size_t kBudget = std::size_t{2} * 1024 * 1024;
  SmallBudgetTest() : FootprintTest(kBudget) {}
};

// Every byte a client can make the worker hold beyond a small allowance per connection counts
// against the budget: replies made from large heads, replies that wait for a client that does
// not read, and small heads left unfinished. Many such clients together hold about the budget,
// and no more; once they read (or finish), every one of them is answered in full.
TEST_F(SmallBudgetTest, EveryByteAClientMakesTheWorkerHoldCounts) {
  constexpr int kSmallBuffers = 4096;
  // What each connection may hold without the budget, and what the worker may be past the
  // budget by while it serves one connection, before that one settles.
  constexpr std::size_t kAllowance = http::kAllowance;
  constexpr std::size_t kOneServing = http::kTightMark;
  const std::string path(200'000, '\x80');
  std::string encodedPath = "/";
  for (std::size_t i = 0; i < path.size(); ++i) encodedPath += "%80";
  const std::string host(200'000, 'h');
  std::string pipelined;
  for (int i = 0; i < 500; ++i) pipelined += kSmallRequest;
  const std::string unfinished = LargeHeadStart(16'000);
  struct Case {
    const char* name;
    int clients;
    std::string sent;      // by each client, which then does not read
    std::string finish;    // sent once it reads
    std::string expected;  // a part of what each then reads
    std::size_t replies;   // how often it comes
  };
  const std::vector<Case> cases = {
      {"redirects whose Location is three times the head", 16,
       "GET //" + path + " HTTP/1.1\r\nHost: r\r\n\r\n", "",
       "\r\nLocation: " + encodedPath + "\r\n", 1},
      {"a long Host echoed in the body", 16, "GET /test1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "", host + "/test1 OK\n", 1},
      {"pipelined requests whose replies wait", 64, pipelined, "", "HTTP/1.1 404", 500},
      {"unfinished heads of 16,000 bytes", 300, unfinished, "\r\n\r\n", "HTTP/1.1 200", 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::thread> senders;
    senders.reserve(static_cast<std::size_t>(test.clients));
    for (int i = 0; i < test.clients; ++i) {
      peers.push_back(Connect(router_, kSmallBuffers));
      // Sent from threads: a client's send waits while the worker does not read it.
      senders.emplace_back([&peer = *peers.back(), &test] { peer.Send(test.sent); });
    }
    // Until what the worker holds stops growing.

    std::size_t most = 0;
    std::size_t stable = 0;
    const auto deadline = Clock::now() + 10s;
    while (stable < 20 && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      const std::size_t held = pool_->Measure().heldBytes;
      stable = held > most ? 0 : stable + 1;
      most = std::max(most, held);
    }

    EXPECT_LE(most, kBudget + kOneServing + static_cast<std::size_t>(test.clients) * kAllowance);

    std::vector<std::size_t> answered(peers.size(), 0);
    std::vector<std::thread> readers;
    readers.reserve(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) {
      readers.emplace_back([&, i] {
        if (!test.finish.empty()) peers[i]->Send(test.finish);
        answered[i] = peers[i]->ReadCounting(test.expected, test.replies, 30s);
      });
    }
    for (std::thread& reader : readers) reader.join();
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(std::count(answered.begin(), answered.end(), test.replies),
              static_cast<std::ptrdiff_t>(peers.size()));
    peers.clear();
    WaitForNoConnections();
  }
}

// The budget is the reserve alone: one connection at a time holds more than its allowance.
class ReserveTest : public FootprintTest {
 protected:
  ReserveTest() : FootprintTest(1) {}
};

// A connection that holds the reserve gives it back however its bytes come back, and a whole
// large head that waited for it is answered then, and not before.
TEST_F(ReserveTest, EachWayTheReserveComesBackAnswersTheNextHead) {
  constexpr int kSmallBuffers = 4096;
  const std::string host(1'000'000, 'a');
  const std::string largeReply = "GET /test1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const std::string head = LargeHeadStart(1'000'000, "w");
  struct Case {
    const char* name;
    std::string sent;                     // by the holder, first
    std::function<void(Peer&)> giveBack;  // by the holder, once the waiting head has come
  };
  const std::vector<Case> cases = {
      {"its large reply is read", largeReply,
       [](Peer& holder) { EXPECT_EQ(holder.ReadCounting("a/test1 OK\n", 1, 10s), 1U); }},
      {"its client resets while its reply waits", largeReply, [](Peer& holder) { holder.Reset(); }},
      {"its client goes away with its head unfinished", head, [](Peer& holder) { holder.Close(); }},
      {"its head is answered and the start of the next one is kept", head,
       [](Peer& holder) {
         holder.Send("\r\n\r\nGET /test2 HTTP/1.1\r\nHo");
         EXPECT_EQ(holder.ReadCounting("w/test1 OK\n", 1, 10s), 1U);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto holder = Connect(router_, kSmallBuffers);
    std::thread sending([&] { holder->Send(test.sent); });
    test::WaitUntil([&] { return pool_->Measure().heldBytes >= 900'000; }, 5s);
    auto waiting = Connect();
    waiting->Send(head + "\r\n\r\n");
    EXPECT_EQ(waiting->ReadCounting("w/test1 OK\n", 1, 300ms), 0U);
    // The holder's head is read whole (it holds the reserve) before the holder gives back.
    sending.join();
    test.giveBack(*holder);
    EXPECT_EQ(waiting->ReadCounting("w/test1 OK\n", 1, 10s), 1U);
    holder.reset();
    waiting.reset();
    WaitForNoConnections();
  }
}

// Replies that fill the cap on waiting replies exactly leave the requests after them for the
// next turn, which answers them without waiting for the client to send more.
TEST_F(FootprintTest, RepliesThatFillTheCapExactlyLeaveNoRequestBehind) {
  const std::string missing = "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n";
  auto echoed = [](std::size_t hostSize) {
    return "GET /test1 HTTP/1.1\r\nHost: " + std::string(hostSize, 'e') + "\r\n\r\n";
  };
  auto ends = [](std::string_view end) {
    return [end](const std::string& got) { return got.ends_with(end); };
  };
  // The sizes of the two replies, from a connection of their own.
  auto probe = Connect();
  probe->Send(missing);
  const std::size_t missingReply = probe->ReadUntil(ends("404 page not found\n")).size();
  probe->Send(echoed(10));
  const std::size_t echoedReply = probe->ReadUntil(ends("e/test1 OK\n")).size();
  ASSERT_GT(missingReply, 0U);
  ASSERT_GT(echoedReply, 0U);
  // Replies to `before` requests for a missing page and one echoing a host of `hostSize` bytes
  // make exactly the cap. The echoed reply grows with its host, and by one more byte where its
  // body's length takes a third digit.
  std::size_t before = (http::kOutputCap - echoedReply) / missingReply;
  std::size_t rest = http::kOutputCap - echoedReply - before * missingReply;
  if (rest == 80) {
    --before;
    rest += missingReply;
  }
  const std::size_t hostSize = rest < 80 ? 10 + rest : 9 + rest;
  probe->Send(echoed(hostSize));
  ASSERT_EQ(probe->ReadUntil(ends("e/test1 OK\n")).size(), echoedReply + rest);
  std::string requests;
  for (std::size_t i = 0; i < before; ++i) requests += missing;
  requests += echoed(hostSize);
  constexpr std::size_t kAfter = 20;
  for (std::size_t i = 0; i < kAfter; ++i) requests += missing;
  // Read at once in one piece, so that one turn makes the replies up to the cap.
  ASSERT_LE(requests.size(), http::kReadBufferSize);
  auto peer = Connect();
  peer->Send(requests);
  EXPECT_EQ(peer->ReadCounting("404 page not found\n", before + kAfter, 10s), before + kAfter);
}

// Beside the reserve, room in the shared part for the bytes of one long reply at a time.
class SmallSharedPartTest : public FootprintTest {
 protected:
  SmallSharedPartTest() : FootprintTest(http::kBudgetReserve + std::size_t{12} * 1024) {}
};

// A reply that needed bytes of the budget gives them back once it is out, though its client
// then sends nothing more: the next such reply, which waits for them, is made at once.
TEST_F(SmallSharedPartTest, BytesTakenForAReplyComeBackWhenItIsOut) {
  // A redirect whose Location is three times its path: a short request, a long reply.
  const std::string redirect =
      "GET //" + std::string(3000, '\x80') + " HTTP/1.1\r\nHost: r\r\n\r\n";
  const std::string location = "\r\nLocation: /%80%80";
  auto holder = Connect();
  holder->Send(LargeHeadStart(1'000'000));  // holds the reserve meanwhile
  ASSERT_TRUE(test::WaitUntil([&] { return pool_->Measure().heldBytes >= 900'000; }, 5s));
  auto first = Connect();
  first->Send(redirect);
  EXPECT_EQ(first->ReadCounting(location, 1, 5s), 1U);
  auto second = Connect();
  second->Send(redirect);
  EXPECT_EQ(second->ReadCounting(location, 1, 5s), 1U);
}

// Beside the reserve, room in the shared part for exactly one head grown to two blocks.
class ExactSharedPartTest : public FootprintTest {
 protected:
  ExactSharedPartTest()
      : FootprintTest(http::kBudgetReserve + 2 * http::kReadBufferSize - http::kAllowance) {}
};

// A head whose grown buffer takes the shared part of the budget exactly grows and is answered,
// while another holds the reserve.
TEST_F(ExactSharedPartTest, AHeadThatFillsTheSharedPartExactlyGoesOn) {
  auto holder = Connect();
  holder->Send(LargeHeadStart(1'000'000));  // holds the reserve meanwhile
  ASSERT_TRUE(test::WaitUntil([&] { return pool_->Measure().heldBytes >= 900'000; }, 5s));
  auto exact = Connect();
  exact->Send(LargeHeadStart(std::size_t{20} * 1024, "x") + "\r\n\r\n");
  EXPECT_EQ(exact->ReadCounting("x/test1 OK\n", 1, 5s), 1U);
}

// A client behind small socket buffers that does not read for a while: every reply arrives once
// it reads, none lost to a send that would have blocked, and what its connection holds meanwhile
// stays within the cap on waiting replies, however its requests come.
TEST_F(FootprintTest, ClientWithSmallBuffersGetsEveryReplyAndHoldsLittle) {
  constexpr int kSmallBuffers = 4096;
  // Replies the cap lets wait, an input block, and the reply that passes the cap.
  constexpr std::size_t kMostHeld = http::kOutputCap + http::kReadBufferSize + 1024;
  struct Case {
    const char* name;
    int requests;
    std::chrono::microseconds apart;
  };
  const std::vector<Case> cases = {
      {"hundreds of requests a millisecond apart", 300, 1ms},
      {"thousands pipelined at once", 5000, 0us},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto peer = Connect(router_, kSmallBuffers);
    std::thread sending([&] {
      if (test.apart.count() == 0) {
        std::string all;
        for (int i = 0; i < test.requests; ++i) all += kSmallRequest;
        peer->Send(all);
        return;
      }
      for (int i = 0; i < test.requests; ++i) {
        peer->Send(kSmallRequest);
        std::this_thread::sleep_for(test.apart);
      }
    });
    std::size_t most = 0;
    for (int i = 0; i < 50; ++i) {
      most = std::max(most, pool_->Measure().heldBytes);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(most, kMostHeld);
    EXPECT_EQ(peer->ReadCounting("HTTP/1.1 404", static_cast<std::size_t>(test.requests), 30s),
              static_cast<std::size_t>(test.requests));
    sending.join();
    peer.reset();
    WaitForNoConnections();
  }
}

// What the worker keeps for reuse after many connections at once have each taken an input block
// and then closed: no more than its pool's bound (64 blocks), and nothing for the reply buffers
// of replies that never waited.
TEST_F(FootprintTest, KeptBuffersStayWithinThePoolBound) {
  constexpr std::size_t kBlock = http::kReadBufferSize;
  constexpr std::size_t kPooled = http::kPooledBuffers;
  const std::string request = "GET /test1 HTTP/1.1\r\nHost: k\r\n\r\n";
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 100; ++i) {
    peers.push_back(Connect());
    peers.back()->Send(request.substr(0, 10));  // each takes a block
  }
  test::WaitUntil([&] { return pool_->Measure().heldBytes >= 100 * kBlock; }, 5s);
  ASSERT_EQ(pool_->Measure().heldBytes, 100 * kBlock);
  for (const auto& peer : peers) {
    peer->Send(request.substr(10));
    EXPECT_EQ(peer->ReadCounting("k/test1 OK\n", 1, 10s), 1U);
  }
  peers.clear();
  ASSERT_EQ(WaitForNoConnections(), 0U);
  const http::WorkerPool::Footprint seen = pool_->Measure();
  EXPECT_EQ(seen.heldBytes, 0U);
  // The blocks it keeps, and the little the shared reply buffer grew to for one short reply.
  EXPECT_GE(seen.keptBytes, kPooled * kBlock);
  EXPECT_LT(seen.keptBytes, kPooled * kBlock + 512);
}

// A worker left alone after its last connection has closed gives its memory back a second later,
// though nothing wakes it: looked at once, after the second, it keeps nothing. (Looking at it
// wakes it, so it is looked at only then.)
TEST_F(FootprintTest, MemoryGoesBackAfterTheLastConnectionWithoutAWakeUp) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 10; ++i) {
    peers.push_back(Connect());
    peers.back()->Send("GET /test1 HTTP/1.1\r\nHo");
  }
  test::WaitUntil([&] { return pool_->Measure().heldBytes >= 10 * http::kReadBufferSize; }, 5s);
  ASSERT_GT(pool_->Measure().keptBytes + pool_->Measure().heldBytes, 0U);
  peers.clear();
  ASSERT_EQ(WaitForNoConnections(), 0U);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pool_->Measure().keptBytes, 0U);
}

// The start of the next request kept after a reply, however short: a single byte is a request
// begun, kept apart from the buffer other connections read into, and the rest of it, sent
// later, is answered.
TEST_F(FootprintTest, TheStartOfTheNextRequestIsKeptHoweverShort) {
  // Its first byte decides how it is read: without the O, "*" is no target for the method.
  const std::string options = "OPTIONS * HTTP/1.1\r\nHost: n\r\n\r\n";
  const std::string get = "GET /test1 HTTP/1.1\r\nHost: n\r\n\r\n";
  for (std::size_t kept = 1; kept <= 3; ++kept) {
    SCOPED_TRACE(kept);
    auto peer = Connect();
    peer->Send(options + options.substr(0, kept));
    EXPECT_EQ(peer->ReadCounting("HTTP/1.1 200 OK", 1, 10s), 1U);
    // Another connection is served between: it reads into the buffer the worker shares.
    auto other = Connect();
    other->Send(get);
    EXPECT_EQ(other->ReadCounting("n/test1 OK\n", 1, 10s), 1U);
    peer->Send(options.substr(kept));
    EXPECT_EQ(peer->ReadCounting("HTTP/1.1 200 OK", 1, 10s), 1U);
  }
}

class LongLingerTest : public FootprintTest {
 protected:
  LongLingerTest() : FootprintTest(0, 20s, 30s) {}
};

// A connection closed after its reply lingers without using the worker while its client says
// nothing, and ends as soon as the client closes, long before its quiet time is over.
TEST_F(LongLingerTest, LingeringConnectionEndsWhenItsClientCloses) {
  auto peer = Connect();
  peer->Send("GET /test1 HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n");
  EXPECT_NE(peer->Read(std::string::npos, 5s).find("l/test1 OK"), std::string::npos);
  EXPECT_EQ(pool_->Measure().connections, 1U);  // lingering
  EXPECT_TRUE(ProcessStaysIdle());
  peer->Close();
  EXPECT_EQ(WaitForNoConnections(), 0U);
}

// Buffers kept for reuse stay while connections remain on the worker, serving or lingering,
// past the time after which they go back once its last connection has closed.
TEST_F(LongLingerTest, KeptBuffersStayWhileConnectionsRemain) {
  const std::string keepAlive = "GET /test1 HTTP/1.1\r\nHost: k\r\n\r\n";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Peer>()> remaining;
  };
  const std::vector<Case> cases = {
      {"an idle connection", [&] { return Connect(); }},
      {"a lingering connection",
       [&] {
         auto peer = Connect();
         peer->Send("GET /test1 HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n");
         EXPECT_NE(peer->Read(std::string::npos, 5s).find("k/test1 OK"), std::string::npos);
         return peer;
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::unique_ptr<Peer> remaining = test.remaining();
    auto user = Connect();
    user->Send(keepAlive.substr(0, 10));  // takes a pooled block
    std::this_thread::sleep_for(20ms);
    user->Send(keepAlive.substr(10));
    EXPECT_EQ(user->ReadCounting("k/test1 OK\n", 1, 5s), 1U);
    user->Close();
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          const http::WorkerPool::Footprint seen = pool_->Measure();
          return seen.connections == 1 && seen.keptBytes > 0;
        },
        5s));
    std::this_thread::sleep_for(1500ms);  // past the delay of the trim
    EXPECT_GT(pool_->Measure().keptBytes, 0U);
    remaining.reset();
    EXPECT_EQ(WaitForIdle(0).keptBytes, 0U);
  }
}

TEST(SessionOutputLimitTest, FeedStopsAtTheLimitAndGoesOnWithTheRest) {
  const http::Router router = http::MakeTestRouter();
  http::Session session(router);
  http::SessionScratch scratch;
  std::string input;
  for (int i = 0; i < 100; ++i) input += kSmallRequest;
  std::string out;
  std::size_t used = session.Feed(input, out, kDate, scratch, 1000);
  // It stops after the reply that reaches the limit, at a request boundary.
  EXPECT_GE(out.size(), 1000U);
  EXPECT_LT(out.size(), 1000U + out.size() / Count(out, "HTTP/1.1 404"));
  EXPECT_EQ(used % kSmallRequest.size(), 0U);
  EXPECT_EQ(used / kSmallRequest.size(), Count(out, "HTTP/1.1 404"));
  std::string rest;
  while (used < input.size()) {
    rest.clear();
    const std::size_t more =
        session.Feed(std::string_view(input).substr(used), rest, kDate, scratch, 1000);
    ASSERT_GT(more, 0U);
    used += more;
    out += rest;
  }
  EXPECT_EQ(Count(out, "HTTP/1.1 404"), 100U);
}

class HeldBytesTest : public testing::Test {
 protected:
  void Start(std::size_t budget, int workers = 2) {
    TearDown();
    server_ = std::make_unique<helper::TestServer>(
        0, workers,
        http::WorkerPool::Settings{.heldBudget = budget, .loop = test::LoopUnderTest()});
    const base::Result<int> port = server_->Listen();
    ASSERT_TRUE(port) << port.Error();
    port_ = *port;
    accept_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_ != nullptr) server_->Stop();
    if (accept_.joinable()) accept_.join();
    server_.reset();
  }

  std::unique_ptr<helper::TestServer> server_;
  int port_ = 0;
  std::thread accept_;
};

// A client that sends a large head, then small pipelined requests as fast as the socket takes
// them, and never reads: the connection holds its pending replies under the cap, and the
// replies all arrive, in order, once the client reads.
TEST_F(HeldBytesTest, ClientThatDoesNotReadHoldsLittle) {
  Start(0);
  Peer peer(port_);
  ASSERT_TRUE(peer.Connected());
  // The small requests follow the large head at once, so that reads after it find them.
  peer.Send("GET /x HTTP/1.1\r\nHost:\r\nX-Pad: " + std::string(1'040'000, 'p') + "\r\n\r\n");
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += kSmallRequest;
  std::size_t sent = 0;
  std::size_t most = 0;
  const auto start = Clock::now();
  while (Clock::now() < start + 2s) {
    sent += peer.SendSome(std::string_view(burst).substr(sent % burst.size()));
    // The large head is held while it is read; what counts is what stays after it.
    if (Clock::now() > start + 500ms) most = std::max(most, server_->HeldBytes());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(sent, 100'000U);
  most = std::max(most, server_->HeldBytes());
  // 16 KiB of unanswered input and 64 KiB of replies, with room for one more reply.
  EXPECT_LE(most, std::size_t{96} * 1024);
  // A request cut off by the burst's end would leave its reply missing: send the rest.
  // It goes while the replies are read: the server reads no more until then.
  const std::size_t cut = sent % kSmallRequest.size();
  std::thread rest([&] {
    if (cut != 0) peer.Send(kSmallRequest.substr(cut));
  });
  const std::size_t requests = 1 + (sent + kSmallRequest.size() - 1) / kSmallRequest.size();
  EXPECT_EQ(peer.ReadCounting("HTTP/1.1 404", requests, 30s), requests);
  rest.join();
}

// The start of a request that came with a large head stays in a pooled block, not in the large
// buffer the head needed.
TEST_F(HeldBytesTest, RestAfterALargeHeadMovesToAPooledBuffer) {
  Start(0);
  Peer peer(port_);
  peer.Send(LargeHeadStart(1'000'000, "big") + "\r\n\r\nGET /test2 HTTP/1.1\r\nHo");
  ASSERT_EQ(peer.ReadCounting("big/test1 OK\n", 1, 10s), 1U);
  EXPECT_EQ(server_->HeldBytes(), http::kReadBufferSize);
  peer.Send("st: next\r\n\r\n");
  EXPECT_EQ(peer.ReadCounting("next/test2 OK\n", 1, 10s), 1U);
}

// Clients that each hold a large incomplete head cannot take the workers past their budget; a
// request on another connection is answered meanwhile, and every held head is answered once its
// client completes it.
TEST_F(HeldBytesTest, LargeHeadsTogetherStayWithinTheBudget) {
  constexpr std::size_t kBudget = std::size_t{4} * 1024 * 1024;
  constexpr int kClients = 8;
  constexpr std::size_t kHead = 1'000'000;
  Start(kBudget);
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::size_t> sent(kClients, 0);
  const std::string head = LargeHeadStart(kHead, "big");
  for (int i = 0; i < kClients; ++i) {
    peers.push_back(std::make_unique<Peer>(port_));
    ASSERT_TRUE(peers.back()->Connected());
  }
  std::size_t most = 0;
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    for (int i = 0; i < kClients; ++i) {
      const auto at = static_cast<std::size_t>(i);
      sent[at] += peers[at]->SendSome(std::string_view(head).substr(sent[at]));
    }
    most = std::max(most, server_->HeldBytes());
    std::this_thread::sleep_for(5ms);
  }
  most = std::max(most, server_->HeldBytes());
  // Each connection also keeps the pooled 16 KiB block it reads into.
  EXPECT_LE(most, kBudget + kClients * http::kReadBufferSize);

  Peer other(port_);
  other.Send("GET /test2 HTTP/1.1\r\nHost: small\r\n\r\n");
  EXPECT_NE(other
                .ReadUntil([](const std::string& got) {
                  return got.find("small/test2 OK\n") != std::string::npos;
                })
                .find("small/test2 OK\n"),
            std::string::npos);

  std::vector<std::thread> finishing;
  finishing.reserve(kClients);
  std::vector<std::string> replies(kClients);
  for (int i = 0; i < kClients; ++i) {
    finishing.emplace_back([&, i] {
      const auto at = static_cast<std::size_t>(i);
      peers[at]->Send(std::string_view(head).substr(sent[at]));
      peers[at]->Send("\r\n\r\n");
      replies[at] = peers[at]->ReadUntil(
          [](const std::string& got) { return got.find("big/test1 OK\n") != std::string::npos; },
          30s);
    });
  }
  for (std::thread& thread : finishing) thread.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_NE(replies[static_cast<std::size_t>(i)].find("HTTP/1.1 200 OK"), std::string::npos)
        << "client " << i;
  }
}

// Heads that have taken all the budget and all need more at once: one of them goes on, and
// every one is answered in the end.
TEST_F(HeldBytesTest, HeadsThatFillTheBudgetAllComplete) {
  Start(std::size_t{3} * 1024 * 1024);
  constexpr std::size_t kFirst = 400'000;
  const std::string head = LargeHeadStart(1'000'000, "full") + "\r\n\r\n";
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<Peer>(port_));
    // One after another, each grows its buffer past the part it has sent.
    peers.back()->Send(std::string_view(head).substr(0, kFirst));
    test::WaitUntil([&] { return server_->HeldBytes() >= peers.size() * kFirst; }, 5s);
  }
  std::vector<std::thread> finishing;
  std::vector<std::size_t> answered(peers.size(), 0);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    finishing.emplace_back([&, i] {
      peers[i]->Send(std::string_view(head).substr(kFirst));
      answered[i] = peers[i]->ReadCounting("full/test1 OK\n", 1, 10s);
    });
  }
  for (std::thread& thread : finishing) thread.join();
  EXPECT_EQ(answered, std::vector<std::size_t>(peers.size(), 1));
}

// Heads that needed the reserve give it and their shared bytes back whether they are answered
// or their clients go away: a head held incomplete afterwards takes the shared part, and a large
// head beside it takes the reserve and is answered without waiting for the held one.
TEST_F(HeldBytesTest, BudgetAndReserveComeBackHoweverLargeHeadsEnd) {
  Start(std::size_t{3} * 1024 * 1024);
  constexpr std::size_t kFirst = 600'000;  // grows the buffer to 1 MiB: two such need the reserve
  const std::string head = LargeHeadStart(1'000'000, "again") + "\r\n\r\n";
  auto holdFirstPart = [&](Peer& peer, std::size_t heldBefore) {
    peer.Send(std::string_view(head).substr(0, kFirst));
    test::WaitUntil([&] { return server_->HeldBytes() >= heldBefore + kFirst; }, 5s);
  };
  auto answered = [&](Peer& peer) {
    peer.Send(std::string_view(head).substr(kFirst));
    return peer.ReadCounting("again/test1 OK\n", 1, 10s) == 1;
  };
  struct Case {
    const char* name;
    std::function<void(Peer&, Peer&)> end;
  };
  const std::vector<Case> cases = {
      {"both are answered",
       [&](Peer& first, Peer& second) {
         bool secondAnswered = false;
         std::thread finish([&] { secondAnswered = answered(second); });
         EXPECT_TRUE(answered(first));
         finish.join();
         EXPECT_TRUE(secondAnswered);
       }},
      {"both clients go away",
       [&](Peer& first, Peer& second) {
         first.Close();
         second.Reset();
         test::WaitUntil([&] { return server_->HeldBytes() == 0; }, 5s);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    for (int round = 0; round < 2; ++round) {
      Peer first(port_);
      Peer second(port_);
      holdFirstPart(first, 0);
      holdFirstPart(second, kFirst);
      test.end(first, second);
    }
    Peer held(port_);
    holdFirstPart(held, 0);
    Peer other(port_);
    other.Send(head);
    EXPECT_EQ(other.ReadCounting("again/test1 OK\n", 1, 10s), 1U);
    EXPECT_TRUE(answered(held));
  }
}

// Heads that wait for the budget go on once it comes back, whichever worker gives it back and
// however often a head has to wait again, and one whose client resets is let go meanwhile. The
// budget is the reserve alone: one head at a time grows past what a connection may hold without
// the budget.
TEST_F(HeldBytesTest, WaitingHeadsGoOnWhenTheBudgetComesBack) {
  constexpr std::size_t kBlock = http::kReadBufferSize;
  constexpr std::size_t kAllowance = http::kAllowance;  // held without the budget
  const std::string start = LargeHeadStart(std::size_t{20} * 1024, "wait");  // more than a block
  const std::string end = "\r\n\r\n";
  enum class Waiters : std::uint8_t {
    kSentWhole,  // no input left to wake their worker: only the budget coming back does
    kEndLater,   // their heads end once the first of them has grown
    kReset,      // their clients reset while they wait
  };
  struct Case {
    const char* name;
    int workers;
    std::size_t waiters;
    Waiters then;
  };
  const std::vector<Case> cases = {
      {"a head sent whole waits on the other worker", 2, 1, Waiters::kSentWhole},
      {"two heads on one worker: the second waits again while the first grows", 1, 2,
       Waiters::kEndLater},
      {"a waiting head whose client resets", 1, 1, Waiters::kReset},
  };
  auto waitForHeld = [&](std::size_t bytes) {
    test::WaitUntil([&] { return server_->HeldBytes() == bytes; }, 5s);
    return server_->HeldBytes();
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Start(1, test.workers);
    Peer holder(port_);  // grows first and takes the reserve
    holder.Send(start);
    ASSERT_EQ(waitForHeld(2 * kBlock), 2 * kBlock);
    std::vector<std::unique_ptr<Peer>> waiters;
    for (std::size_t i = 0; i < test.waiters; ++i) {
      waiters.push_back(std::make_unique<Peer>(port_));
      waiters.back()->Send(test.then == Waiters::kSentWhole ? start + end : start);
    }
    // Each has read what it may hold without the budget and waits for room to grow.
    ASSERT_EQ(waitForHeld(2 * kBlock + test.waiters * kAllowance),
              2 * kBlock + test.waiters * kAllowance);
    if (test.then == Waiters::kReset) {
      for (const auto& waiter : waiters) waiter->Reset();
      EXPECT_EQ(waitForHeld(2 * kBlock), 2 * kBlock);
    }
    holder.Send(end);
    EXPECT_EQ(holder.ReadCounting("wait/test1 OK\n", 1, 10s), 1U);
    if (test.then == Waiters::kReset) continue;
    if (test.then == Waiters::kEndLater) {
      // The first waiter has grown with the reserve; the others wait again.
      ASSERT_EQ(waitForHeld(2 * kBlock + (test.waiters - 1) * kAllowance),
                2 * kBlock + (test.waiters - 1) * kAllowance);
      for (const auto& waiter : waiters) waiter->Send(end);
    }
    for (std::size_t i = 0; i < waiters.size(); ++i) {
      EXPECT_EQ(waiters[i]->ReadCounting("wait/test1 OK\n", 1, 10s), 1U) << "waiter " << i;
    }
  }
}

// Without a budget of its own the pool has the default one, room for more than one large head.
TEST_F(HeldBytesTest, DefaultBudgetHoldsTwoLargeHeadsAtOnce) {
  Start(0);
  const std::string head = LargeHeadStart(1'000'000, "two") + "\r\n\r\n";
  constexpr std::size_t kFirst = 600'000;
  Peer held(port_);
  held.Send(std::string_view(head).substr(0, kFirst));
  test::WaitUntil([&] { return server_->HeldBytes() >= kFirst; }, 5s);
  Peer other(port_);
  other.Send(head);
  EXPECT_EQ(other.ReadCounting("two/test1 OK\n", 1, 10s), 1U);
  held.Send(std::string_view(head).substr(kFirst));
  EXPECT_EQ(held.ReadCounting("two/test1 OK\n", 1, 10s), 1U);
}

// Each accepted socket handed to a worker is counted back once the worker has it: many more
// connections, one after another, than may be on their way at once are all served.
TEST_F(HeldBytesTest, ConnectionsBeyondTheHandOffBoundAreServed) {
  Start(0);
  const std::string request = "GET /x HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n";
  int served = 0;
  for (int i = 0; i < 300 && served == i; ++i) {
    Peer peer(port_);
    peer.Send(request);
    if (peer.ReadCounting("HTTP/1.1 404", 1, 10s) == 1) ++served;
  }
  EXPECT_EQ(served, 300);
}

// Connections that queue up before the accept loop runs are accepted faster than one worker
// takes them over: the accept loop waits at the hand-off bound and goes on when the worker has
// caught up, and every one of them is served.
TEST_F(HeldBytesTest, QueuedConnectionsPastTheHandOffBoundAreAllServed) {
  constexpr int kPeers = 300;  // the bound of one worker is 64
  server_ = std::make_unique<helper::TestServer>(
      0, 1, http::WorkerPool::Settings{.loop = test::LoopUnderTest()});
  const base::Result<int> port = server_->Listen();
  ASSERT_TRUE(port) << port.Error();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Peer>(*port));
    ASSERT_TRUE(peers.back()->Connected());
    peers.back()->Send("GET /x HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n");
  }
  accept_ = std::thread([this] { server_->Serve(); });
  const auto deadline = Clock::now() + 10s;
  int served = 0;
  for (const auto& peer : peers) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (peer->ReadCounting("HTTP/1.1 404", 1, std::max(left, 1ms)) == 1) ++served;
  }
  EXPECT_EQ(served, kPeers);
}

// Accept loops of servers that share one pool, each handing over connections as fast as they
// come, at a hand-off bound small enough that they wait at it again and again: none may be left
// waiting once its turn has come, also after the others have stopped handing over (they stop
// one after another).
TEST(HandOffBoundTest, EveryAcceptLoopGoesOnUnderChurn) {
  constexpr int kLoops = 3;
  constexpr int kConnectionsPerTurn = 1000;  // loop i hands over (i + 1) times as many
  base::Result<std::unique_ptr<http::WorkerPool>> started =
      http::WorkerPool::Start(1, {.handoffsPerWorker = 8, .loop = test::LoopUnderTest()});
  ASSERT_TRUE(started) << started.Error();
  std::unique_ptr<http::WorkerPool> pool = std::move(*started);
  const http::Router router = http::MakeTestRouter();
  std::vector<std::atomic<int>> handed(kLoops);
  std::vector<std::thread> loops;
  loops.reserve(kLoops);
  for (int loop = 0; loop < kLoops; ++loop) {
    loops.emplace_back([&pool, &router, &counter = handed[static_cast<std::size_t>(loop)],
                        total = kConnectionsPerTurn * (loop + 1)] {
      // Socket pairs are made faster than a worker takes them up, so the bound is met at once.
      for (int i = 0; i < total; ++i) {
        std::array<int, 2> ends{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends.data()) !=
            0) {
          return;
        }
        ::close(ends[1]);
        pool->Adopt(ends[0], router);
        counter.fetch_add(1);
        // Pauses let the bound be met at different moments by different loops.
        if (i % 16 == 15) std::this_thread::sleep_for(50us);
      }
    });
  }
  const auto deadline = Clock::now() + 20s;
  const auto allHanded = [&handed] {
    for (std::size_t loop = 0; loop < handed.size(); ++loop) {
      if (handed[loop].load() != kConnectionsPerTurn * static_cast<int>(loop + 1)) return false;
    }
    return true;
  };
  while (!allHanded() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!allHanded()) {
    for (int loop = 0; loop < kLoops; ++loop) {
      ADD_FAILURE() << "accept loop " << loop << " stopped after "
                    << handed[static_cast<std::size_t>(loop)].load() << " hand-offs";
    }
    // A loop left waiting cannot be joined: leave it, and the pool it waits on, to the exit.
    for (std::thread& thread : loops) thread.detach();
    static_cast<void>(pool.release());
    return;
  }
  for (std::thread& thread : loops) thread.join();
}

// A budget smaller than one head still lets a single head of the largest size through.
TEST_F(HeldBytesTest, SingleLargeHeadIsServedWhateverTheBudget) {
  Start(1);
  Peer peer(port_);
  peer.Send(LargeHeadStart(1'052'000, "one") + "\r\n\r\n");
  const std::string got = peer.ReadUntil(
      [](const std::string& text) { return text.find("one/test1 OK\n") != std::string::npos; });
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
}

}  // namespace
