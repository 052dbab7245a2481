// Clients that make the test server hold memory or descriptors, for bench/http_memory.sh;
// loopback only, bounded in time. Modes that hold connections print "ready" and keep them until
// standard input closes.
//
//   http_memory amplify <port> <conns> <seconds>   each connection: one request with a
//                                                   1,040,000-byte field, then as many small
//                                                   pipelined requests as the socket takes for
//                                                   <seconds>, never reading
//   http_memory heads <port> <conns> <bytes>       each connection holds an incomplete head of
//                                                   <bytes> (sent as far as the server takes it)
//   http_memory burst <port> <conns> <bytes> <idle>  <conns> connections each send an incomplete
//                                                   head of <bytes>, then <idle> keep-alive
//                                                   connections are answered once and kept
//                                                   ("ready"); the first close at a line on
//                                                   standard input ("closed")
//   http_memory flood <port> <seconds> <threads> <pid>  connect-and-close from <threads>
//                                                   threads; samples the descriptors <pid> holds
//                                                   and prints the count above its idle level
//   http_memory churn <port> <seconds> <threads>   connect, GET, read the reply, close; prints
//                                                   connections per second
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_client.hpp"

namespace {

using bench::Connect;
using bench::SendAll;

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSmallRequest = "GET /x HTTP/1.1\r\nHost:\r\n\r\n";

// Sends what the socket takes without waiting; the count sent.
std::size_t SendSome(int fd, std::string_view bytes) {
  const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

// Reads until a whole reply head and `Content-Length` body have come (or 5 s pass).
bool ReadReply(int fd) {
  std::string got;
  std::array<char, 4096> buffer{};
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    got.append(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::size_t field = got.find("Content-Length: ");
    const std::size_t length =
        field < end ? std::strtoul(got.c_str() + field + 16, nullptr, 10) : 0;
    if (got.size() >= end + 4 + length) return true;
  }
  return false;
}

void WaitForStdinToClose() {
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
}

std::vector<int> ConnectMany(int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "connect failed after %d connections\n", i);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

std::string LargeHeadStart(std::size_t size) {
  std::string head = "GET /test1 HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  head.append(size > head.size() ? size - head.size() : 0, 'p');
  return head;
}

// Sends `bytes` on every connection as far as the server takes it, until all is sent or
// `limit` passes; the connections that got all of it.
int SendEverywhere(const std::vector<int>& fds, std::string_view bytes,
                   std::chrono::seconds limit) {
  std::vector<std::size_t> sent(fds.size(), 0);
  const auto deadline = Clock::now() + limit;
  int done = 0;
  while (Clock::now() < deadline) {
    done = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] < bytes.size()) sent[i] += SendSome(fds[i], bytes.substr(sent[i]));
      if (sent[i] == bytes.size()) ++done;
    }
    if (done == static_cast<int>(fds.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done;
}

int Amplify(int port, int count, int seconds) {
  const std::vector<int> fds = ConnectMany(port, count);
  const std::string head =
      "GET /x HTTP/1.1\r\nHost:\r\nX-Pad: " + std::string(1'040'000, 'p') + "\r\n\r\n";
  SendEverywhere(fds, head, std::chrono::seconds(30));
  std::string burst;
  for (int i = 0; i < 4096; ++i) burst += kSmallRequest;
  std::vector<std::size_t> sent(fds.size(), 0);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      sent[i] += SendSome(fds[i], std::string_view(burst).substr(sent[i] % burst.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::size_t total = 0;
  for (const std::size_t bytes : sent) total += bytes;
  std::printf("%zu connections sent %zu small requests, never reading\nready\n", fds.size(),
              total / kSmallRequest.size());
  std::fflush(stdout);
  WaitForStdinToClose();
  return 0;
}

int Heads(int port, int count, std::size_t bytes) {
  const std::vector<int> fds = ConnectMany(port, count);
  const int whole = SendEverywhere(fds, LargeHeadStart(bytes), std::chrono::seconds(20));
  std::printf("%zu connections hold heads of %zu bytes (%d sent whole)\nready\n", fds.size(), bytes,
              whole);
  std::fflush(stdout);
  WaitForStdinToClose();
  return 0;
}

int Burst(int port, int count, std::size_t bytes, int idle) {
  const std::vector<int> fds = ConnectMany(port, count);
  const int whole = SendEverywhere(fds, LargeHeadStart(bytes), std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // until the server has read them
  // Opened while the heads are held, so that what the server keeps for them lies among and
  // after the memory the heads take.
  std::vector<int> kept = ConnectMany(port, idle);
  for (const int fd : kept) {
    if (!SendAll(fd, "GET /test1 HTTP/1.1\r\nHost: idle\r\n\r\n") || !ReadReply(fd)) {
      std::fprintf(stderr, "an idle connection got no reply\n");
    }
  }
  std::printf("%d connections hold heads of %zu bytes; %zu idle\nready\n", whole, bytes,
              kept.size());
  std::fflush(stdout);
  // One line on standard input closes the connections that hold heads.
  char byte = 0;
  while (::read(0, &byte, 1) > 0 && byte != '\n') {
  }
  for (const int fd : fds) ::close(fd);
  std::printf("closed\n");
  std::fflush(stdout);
  WaitForStdinToClose();
  return 0;
}

int Descriptors(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

int Flood(int port, int seconds, int threads, int pid) {
  const int idle = Descriptors(pid);
  std::atomic<bool> stop{false};
  std::atomic<long> connections{0};
  std::vector<std::thread> flooders;
  flooders.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    flooders.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const int fd = Connect(port);
        if (fd >= 0) {
          ::close(fd);
          connections.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::vector<int> samples;
  const auto start = Clock::now();
  while (Clock::now() < start + std::chrono::seconds(seconds)) {
    samples.push_back(Descriptors(pid) - idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  for (std::thread& thread : flooders) thread.join();
  std::sort(samples.begin(), samples.end());
  const double rate = static_cast<double>(connections.load()) / seconds;
  std::printf(
      "%.0f connections/s; descriptors in flight: median %d, p99 %d, max %d (%zu samples)\n", rate,
      samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.back(),
      samples.size());
  return 0;
}

int Churn(int port, int seconds, int threads) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> clients;
  clients.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const int fd = Connect(port);
        const bool ok =
            fd >= 0 && SendAll(fd, "GET /test1 HTTP/1.1\r\nHost: c\r\n\r\n") && ReadReply(fd);
        if (fd >= 0) ::close(fd);
        (ok ? done : failed).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop.store(true);
  for (std::thread& thread : clients) thread.join();
  std::printf("%.0f connections/s (connect, GET, close), %ld failed\n",
              static_cast<double>(done.load()) / seconds, failed.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return i < argc ? std::atol(argv[i]) : 0L; };
  const int port = static_cast<int>(arg(2));
  if (mode == "amplify" && argc == 5) {
    return Amplify(port, static_cast<int>(arg(3)), static_cast<int>(arg(4)));
  }
  if (mode == "heads" && argc == 5) {
    return Heads(port, static_cast<int>(arg(3)), static_cast<std::size_t>(arg(4)));
  }
  if (mode == "burst" && argc == 6) {
    return Burst(port, static_cast<int>(arg(3)), static_cast<std::size_t>(arg(4)),
                 static_cast<int>(arg(5)));
  }
  if (mode == "flood" && argc == 6) {
    return Flood(port, static_cast<int>(arg(3)), static_cast<int>(arg(4)),
                 static_cast<int>(arg(5)));
  }
  if (mode == "churn" && argc == 5) {
    return Churn(port, static_cast<int>(arg(3)), static_cast<int>(arg(4)));
  }
  std::fprintf(stderr,
               "usage: http_memory amplify|heads|burst|flood|churn <port> ... (see the source)\n");
  return 2;
}
