/*
 * Drives one loopback TCP connection with blocking sends, polled reads and a few non-blocking
 * calls. Each timed method fixes a steady-clock deadline once, so data that trickles in cannot
 * stretch the total wait. The end of the stream or a receive error sets closed_, which nothing
 * resets, and later reads then return at once with nothing. The free functions at the end build
 * short-lived clients on top of this.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace test {

Client::Client(int port) : Client(port, 0) {}

Client::Client(int port, int bufferBytes) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Without a socket connected_ stays false, so Connected reports this failure just as it does a
  // refused connection.
  if (fd_ < 0) return;
  if (bufferBytes > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    // A peer that never reads would otherwise block Send forever; when the time runs out, send
    // fails and Send returns a short count.
    const timeval wait{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Client::Client(int port, ReceiveBuffer receive)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  if (receive.bytes > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive.bytes, sizeof receive.bytes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Client::Send(std::string_view bytes) {
  std::size_t total = 0;
  while (total < bytes.size()) {
    // MSG_NOSIGNAL turns a send on a broken connection into an error return; the default SIGPIPE
    // would end the whole test process.
    const ssize_t sent = ::send(fd_, bytes.data() + total, bytes.size() - total, MSG_NOSIGNAL);
    if (sent <= 0) break;
    total += static_cast<std::size_t>(sent);
  }
  return total;
}

void Client::ShutdownSending() { ::shutdown(fd_, SHUT_WR); }

std::size_t Client::SendSome(std::string_view bytes) {
  // A full socket buffer and a failed connection both come out as 0 here.
  const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The destructor closes any non-negative fd_, and by then the old number may belong to another
  // descriptor.
  fd_ = -1;
}

void Client::Reset() {
  // Lingering switched on with zero seconds makes close drop unsent data and send a reset, so it
  // must be set before Close.
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  Close();
}

std::size_t Client::ReceiveBefore(std::chrono::steady_clock::time_point deadline,
                                  std::string& buffer) {
  if (closed_) return 0;
  // Rounds up so that the last fraction of a millisecond is still waited for: 0.4 ms left polls
  // for 1 ms.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd entry{fd_, POLLIN, 0};
  // A timeout or a failed poll returns 0 without setting closed_, which is how a caller can tell
  // it from the peer's close.
  if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return 0;
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (n <= 0) {
    closed_ = true;
    return 0;
  }
  return static_cast<std::size_t>(n);
}

std::string Client::ReadUntil(const std::function<bool(const std::string&)>& until,
                              std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer(std::size_t{256} * 1024, '\0');
  // The predicate sees all that has come so far, first the empty string: one that accepts it reads
  // nothing.
  while (!until(got)) {
    const std::size_t n = ReceiveBefore(deadline, buffer);
    if (n == 0) break;
    got.append(buffer, 0, n);
  }
  return got;
}

// Each piece is counted whole before the total is compared, so the result can exceed `expected`.
std::size_t Client::ReadCounting(std::string_view pattern, std::size_t expected,
                                 std::chrono::milliseconds timeout) {
  std::size_t seen = 0;
  std::string window;  // the end of what came before, where a match may have begun
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer(std::size_t{256} * 1024, '\0');
  while (seen < expected) {
    const std::size_t n = ReceiveBefore(deadline, buffer);
    if (n == 0) break;
    window.append(buffer, 0, n);
    for (std::size_t at = window.find(pattern); at != std::string::npos;
         at = window.find(pattern, at + pattern.size())) {
      ++seen;
    }
    // Keeps one byte less than the pattern, too short for a whole match but enough for a split
    // one: for "abc", a piece ending in "ab" leaves "ab", and a following "c" completes it.
    window.erase(0, window.size() - std::min(window.size(), pattern.size() - 1));
  }
  return seen;
}

std::string Client::Read(std::size_t count, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < count && !closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    std::array<char, 65536> buffer{};
    // Never asks for more than is still missing, so bytes beyond `count` stay in the socket for
    // the next read.
    const std::size_t want = std::min(buffer.size(), count - got.size());
    const ssize_t n = ::recv(fd_, buffer.data(), want, 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return got;
}

std::string Client::ReadSlowly(std::size_t piece, std::chrono::microseconds pause,
                               const std::function<void()>& afterPiece,
                               std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer(piece, '\0');
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got.append(buffer, 0, static_cast<std::size_t>(n));
    // The deadline is checked only before a piece, so this call and the pause can run past it.
    if (afterPiece) afterPiece();
    std::this_thread::sleep_for(pause);
  }
  return got;
}

// Works on fd_ and local state only and leaves closed_ alone, which lets another thread read
// meanwhile.
Client::Sending Client::SendUntilCut(std::string_view chunk, std::chrono::milliseconds pause,
                                     std::chrono::milliseconds timeout) {
  Sending sending;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  std::size_t offset = 0;  // into `chunk`, after a partial send
  while (!sending.cut) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLOUT, 0};
    // A poll that times out (0) goes on to the send, which finds no room; the next round then sees
    // the deadline passed and stops.
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) < 0) break;
    const ssize_t sent =
        ::send(fd_, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      // No room or an interrupted call means try again; any other error counts as the cut and ends
      // the loop.
      sending.cut = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      continue;
    }
    sending.accepted += static_cast<std::size_t>(sent);
    // Continues a partly sent chunk where it stopped: with 10 bytes, 6 taken gives offset 6, and
    // the next 4 bring it back to 0. The pause thus follows whole chunks only.
    offset = (offset + static_cast<std::size_t>(sent)) % chunk.size();
    if (offset == 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  sending.took = std::chrono::steady_clock::now() - start;
  return sending;
}

std::optional<std::string> Exchange(int port, std::string_view request,
                                    std::chrono::milliseconds timeout) {
  Client client(port);
  if (!client.Connected()) return std::nullopt;
  // The count is ignored, so a reply from a peer that stops taking the request early is still
  // read. A timeout returns what has come by then, not an empty optional.
  client.Send(request);
  return client.Read(std::string::npos, timeout);
}

// The temporary client closes at once, so the server sees a connection that carries no data.
bool PortAccepts(int port) { return Client(port).Connected(); }

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!PortAccepts(port)) {
    // Checked after an attempt, so even a zero timeout tries the port once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test
