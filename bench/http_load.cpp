// Load and hostile clients for the test server's soak script; loopback only, bounded in time.
//
//   http_load idle <port> <count>               open <count> keep-alive connections, one checked
//                                               request each, print "ready", hold them until
//                                               standard input closes
//   http_load hostile <port> <seconds> <threads>  mixed well-formed and hostile clients; prints
//                                               counts, exits 1 when a well-formed request got a
//                                               wrong reply
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_client.hpp"

namespace {

using bench::Connect;
using bench::SendAll;

using Clock = std::chrono::steady_clock;

// Reads until `done(buffer)` holds, the peer closes or 5 s pass.
template <typename Done>
std::string ReadUntil(int fd, Done done) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::array<char, 65536> buffer{};
  while (!done(got)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return got;
}

std::string ReadToClose(int fd) {
  return ReadUntil(fd, [](const std::string&) { return false; });
}

// The number of complete replies with Content-Length at the start of `bytes`, each checked to be
// a 200 whose body is `body`; -1 on a wrong reply.
int CountReplies(std::string_view bytes, std::string_view body) {
  int count = 0;
  for (;;) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return count;
    const std::string_view head = bytes.substr(0, headEnd);
    const std::size_t lengthAt = head.find("\r\nContent-Length: ");
    if (lengthAt == std::string_view::npos) return -1;
    const std::size_t length = std::strtoul(head.data() + lengthAt + 18, nullptr, 10);
    if (bytes.size() < headEnd + 4 + length) return count;
    if (head.substr(0, 15) != "HTTP/1.1 200 OK" || bytes.substr(headEnd + 4, length) != body) {
      return -1;
    }
    ++count;
    bytes.remove_prefix(headEnd + 4 + length);
  }
}

int Idle(int port, int count) {
  const std::string request = "GET /test1 HTTP/1.1\r\nHost: idle\r\n\r\n";
  std::vector<int> fds;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port);
    if (fd < 0 || !SendAll(fd, request)) {
      ++failures;
      if (fd >= 0) ::close(fd);
      continue;
    }
    // Any complete 200 counts: the reference server answers with a body of its own.
    const std::string reply = ReadUntil(fd, [](const std::string& got) {
      const std::size_t end = got.find("\r\n\r\n");
      return end != std::string::npos &&
             got.size() >=
                 end + 4 +
                     std::strtoul(got.c_str() + got.find("Content-Length: ") + 16, nullptr, 10);
    });
    if (reply.compare(0, 15, "HTTP/1.1 200 OK") != 0) ++failures;
    fds.push_back(fd);
  }
  std::printf("ready %zu failures %d\n", fds.size(), failures);
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  for (const int fd : fds) ::close(fd);
  return failures == 0 ? 0 : 1;
}

struct Stats {
  std::atomic<long> wellFormed{0};
  std::atomic<long> wrong{0};
  std::atomic<long> refusalsChecked{0};
  std::atomic<long> hostile{0};
};

// One round of a randomly chosen client behaviour.
void Round(int port, std::mt19937& random, Stats& stats) {
  static const std::string kBad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\n400 Bad Request";
  static const std::string kTooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  const int fd = Connect(port);
  if (fd < 0) {
    ++stats.wrong;  // the server must always accept
    return;
  }
  switch (random() % 6) {
    case 0: {  // malformed request: the exact refusal, then the close
      static constexpr std::array<const char*, 4> kMalformed = {
          "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
          "GET nopath HTTP/1.1\r\nHost: a\r\n\r\n",
          "GET / HTTP/1.1\r\nContent-Length: x\r\nHost: a\r\n\r\n"};
      SendAll(fd, kMalformed[random() % kMalformed.size()]);
      ++stats.hostile;
      if (ReadToClose(fd) != kBad) ++stats.wrong;
      ++stats.refusalsChecked;
      break;
    }
    case 1: {  // oversized head, sent while the reply comes
      const std::string head = "GET / HTTP/1.1\r\nX: " + std::string(1'100'000, 'a');
      std::thread sender([&] { SendAll(fd, head); });
      const std::string reply = ReadToClose(fd);
      ::shutdown(fd, SHUT_RDWR);
      sender.join();
      ++stats.hostile;
      if (reply != kTooLarge) ++stats.wrong;
      ++stats.refusalsChecked;
      break;
    }
    case 2:  // a body cut short, then gone
      SendAll(fd, "POST /test1 HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nshort");
      ++stats.hostile;
      break;
    case 3: {  // a pipelined burst: every reply, in order
      const int burst = 1 + static_cast<int>(random() % 64);
      std::string requests;
      for (int i = 0; i < burst; ++i) requests += "GET /test2 HTTP/1.1\r\nHost: p\r\n\r\n";
      SendAll(fd, requests);
      const std::string reply = ReadUntil(fd, [&](const std::string& got) {
        const int n = CountReplies(got, "p/test2 OK\n");
        return n < 0 || n >= burst;
      });
      stats.wellFormed += burst;
      if (CountReplies(reply, "p/test2 OK\n") != burst) ++stats.wrong;
      break;
    }
    case 4: {  // a long reply dropped halfway, with a reset
      SendAll(fd, "GET /test1 HTTP/1.1\r\nHost: " + std::string(200'000, 'd') + "\r\n\r\n");
      std::array<char, 1024> buffer{};
      static_cast<void>(::recv(fd, buffer.data(), buffer.size(), 0));
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ++stats.hostile;
      break;
    }
    default: {  // an ordinary keep-alive exchange of a few requests
      for (int i = 0; i < 3; ++i) {
        SendAll(fd, "GET / HTTP/1.1\r\nHost: k\r\n\r\n");
        const std::string reply =
            ReadUntil(fd, [](const std::string& got) { return CountReplies(got, "k/ OK\n") != 0; });
        ++stats.wellFormed;
        if (CountReplies(reply, "k/ OK\n") != 1) ++stats.wrong;
      }
      break;
    }
  }
  ::close(fd);
}

int Hostile(int port, int seconds, int threads) {
  Stats stats;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919U + 1U);
      while (Clock::now() < end) Round(port, random, stats);
    });
  }
  for (auto& worker : workers) worker.join();
  std::printf("well-formed %ld hostile %ld refusals-checked %ld wrong %ld\n",
              stats.wellFormed.load(), stats.hostile.load(), stats.refusalsChecked.load(),
              stats.wrong.load());
  return stats.wrong.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "idle" && argc == 4) return Idle(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "hostile" && argc == 5) {
    return Hostile(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: http_load idle PORT COUNT | hostile PORT SECONDS THREADS\n");
  return 2;
}
