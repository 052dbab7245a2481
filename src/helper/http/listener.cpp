#include "helper/http/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/errno_text.hpp"
#include "helper/logger.hpp"

namespace helper::http {

using base::Failure;
using base::Result;

namespace {

// Whole seconds are written as such: 1000 gives "1s", 640 gives "640ms".
std::string DelayText(int milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + "s";
  return std::to_string(milliseconds) + "ms";
}

// Failures of accept that say nothing about the listening socket itself.
bool IsTemporaryAcceptError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
      return true;
    default:
      return false;
  }
}

// The result is dropped: a refused option does not stop the listener or the connection.
void SetIntOption(int fd, int level, int name, int value) {
  static_cast<void>(::setsockopt(fd, level, name, &value, sizeof value));
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Open(std::int64_t port) {
  const std::string portText = std::to_string(port);
  // The check comes before the cast to 16 bits, where 65536 would wrap to 0 and let the system
  // pick a port.
  if (port < 0 || port > 65535) {
    return Failure("listen tcp: address " + portText + ": invalid port");
  }
  const std::string where = "listen tcp :" + portText + ": ";
  base::UniqueFd fd(base::AboveStandardStreams(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  bool v6 = true;
  if (!fd && errno == EAFNOSUPPORT) {
    fd.Reset(base::AboveStandardStreams(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    v6 = false;
  }
  if (!fd) {
    return Failure(where + "socket: " + base::ErrnoText(errno));
  }
  // Must come before bind; with the option off, IPv4 clients reach the same socket as mapped
  // addresses, whatever the system default.
  if (v6) SetIntOption(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
  SetIntOption(fd.Get(), SOL_SOCKET, SO_REUSEADDR, 1);

  sockaddr_storage address{};
  socklen_t length = 0;
  const auto port16 = static_cast<std::uint16_t>(port);
  if (v6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port16);
    in6.sin6_addr = in6addr_any;
    std::memcpy(&address, &in6, sizeof in6);
    length = sizeof in6;
  } else {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port16);
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    std::memcpy(&address, &in, sizeof in);
    length = sizeof in;
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return Failure(where + "bind: " + base::ErrnoText(errno));
  }
  if (::listen(fd.Get(), 65535) != 0) {
    return Failure(where + "listen: " + base::ErrnoText(errno));
  }
  // getsockname reads the length as the room available, so it is set back to the whole storage;
  // the call supplies the real port when 0 was asked for.
  length = sizeof address;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  const int bound = v6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
                       : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  return std::unique_ptr<Listener>(new Listener(std::move(fd), bound));
}

void Listener::Serve(const std::function<bool(int fd)>& adopt) {
  const std::string where = "accept tcp [::]:" + std::to_string(port_) + ": ";
  int delayMs = 0;
  for (;;) {
    const int client = base::AboveStandardStreams(
        ::accept4(fd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client >= 0) {
      delayMs = 0;
      SetIntOption(client, IPPROTO_TCP, TCP_NODELAY, 1);
      // No read time limits are set, so let the kernel find peers that vanished.
      SetIntOption(client, SOL_SOCKET, SO_KEEPALIVE, 1);
      SetIntOption(client, IPPROTO_TCP, TCP_KEEPIDLE, 15);
      SetIntOption(client, IPPROTO_TCP, TCP_KEEPINTVL, 15);
      if (adopt(client)) continue;
      Log(where + "no worker left to serve connections");
      // Clients that connect from now on are refused rather than left in the queue.
      ::shutdown(fd_.Get(), SHUT_RDWR);
      return;
    }
    const int error = errno;
    if (stopping_.load()) return;
    if (error == EINTR || error == EAGAIN) continue;
    if (IsTemporaryAcceptError(error)) {
      delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000);
      Log("http: Accept error: " + where + "accept4: " + base::ErrnoText(error) + "; retrying in " +
          DelayText(delayMs));
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      continue;
    }
    Log(where + "accept4: " + base::ErrnoText(error));
    return;
  }
}

void Listener::Stop() {
  // The flag is set before the shutdown, so Serve finds it set when accept wakes; repeated calls
  // do nothing.
  if (stopping_.exchange(true)) return;
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

}  // namespace helper::http
