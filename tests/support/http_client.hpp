// Minimal blocking HTTP clients for tests: loopback only, bounded in time.
//
//   test::Client client(port);
//   client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
//   std::string reply = client.Read(expectedSize);
//
//   std::optional<std::string> reply = test::Exchange(port, request, std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace test {

// A raw client socket connected to 127.0.0.1:port.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  // Sends all of `bytes`, or as much as the peer takes before the connection fails.
  void Send(std::string_view bytes);

  // Ends the sending side (the peer reads the end of the stream); replies can still be read.
  void ShutdownSending();

  // Reads until `count` bytes have come, the peer closes, or `timeout` passes.
  std::string Read(std::size_t count = std::string::npos,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Whether the peer has closed (or the connection failed) during a Read.
  bool Closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// Connects to 127.0.0.1:port, sends `request` as it stands and reads until the peer closes or
// `timeout` passes. Empty when the connection cannot be made.
std::optional<std::string> Exchange(int port, std::string_view request,
                                    std::chrono::milliseconds timeout);

// Retries connecting until the port accepts or `timeout` passes.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// Whether something accepts connections on 127.0.0.1:port right now.
bool PortAccepts(int port);

}  // namespace test
