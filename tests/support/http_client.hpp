// Minimal blocking HTTP clients for tests: loopback only, bounded in time.
//
//   test::Client client(port);
//   client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
//   std::string reply = client.Read(expectedSize);
//
//   std::optional<std::string> reply = test::Exchange(port, request, std::chrono::seconds(5));
//
//   test::Client slow(port, 4096);  // a peer behind a slow link: small socket buffers
//   std::string replies = slow.ReadSlowly(4096, std::chrono::milliseconds(1));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace test {

// A raw client socket connected to 127.0.0.1:port.
class Client {
 public:
  explicit Client(int port);
  // With receive and send buffers of `bufferBytes`, set before connecting so that the window the
  // peer sees is small from the start; a send waits at most 10 s for room.
  Client(int port, int bufferBytes);
  // With only the receive buffer that small (0: the system's), so that replies it does not read
  // soon fill it while its sends go as fast as ever.
  struct ReceiveBuffer {
    int bytes = 0;
  };
  Client(int port, ReceiveBuffer receive);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  // Sends all of `bytes`, or as much as the peer takes before the connection fails; returns how
  // much that was.
  std::size_t Send(std::string_view bytes);

  // Ends the sending side (the peer reads the end of the stream); replies can still be read.
  void ShutdownSending();

  // Sends what the socket takes without waiting; the count sent.
  std::size_t SendSome(std::string_view bytes);

  // Closes the connection; with Reset, with a reset instead of an orderly close.
  void Close();
  void Reset();

  // Reads until `count` bytes have come, the peer closes, or `timeout` passes.
  std::string Read(std::size_t count = std::string::npos,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Reads like Read until the peer closes or `timeout` passes, as a slow reader does: at most
  // `piece` bytes at a time with `pause` after each. `afterPiece`, when set, runs after each piece,
  // so the client can keep sending while replies come in.
  std::string ReadSlowly(std::size_t piece, std::chrono::microseconds pause,
                         const std::function<void()>& afterPiece = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads until `until` holds for what has come, the peer closes, or `timeout` passes.
  std::string ReadUntil(const std::function<bool(const std::string&)>& until,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads until `pattern` has come `expected` times, the peer closes, or `timeout` passes,
  // keeping only the end of what came; the count seen.
  std::size_t ReadCounting(std::string_view pattern, std::size_t expected,
                           std::chrono::milliseconds timeout);

  // Whether the peer has closed (or the connection failed) during a Read.
  bool Closed() const { return closed_; }

  struct Sending {
    std::size_t accepted = 0;  // bytes the connection took
    bool cut = false;          // a send failed: the peer reset or closed the connection
    std::chrono::steady_clock::duration took{};
  };
  // Sends `chunk` (not empty) again and again, with `pause` after each, until the connection is cut
  // or `timeout` passes; never waits for room past the timeout. Callable while another thread
  // reads.
  Sending SendUntilCut(std::string_view chunk, std::chrono::milliseconds pause,
                       std::chrono::milliseconds timeout);

 private:
  // Waits until `deadline` for bytes and reads what fits `buffer`: the count, or 0 when the time
  // ran out or the peer closed (which sets Closed).
  std::size_t ReceiveBefore(std::chrono::steady_clock::time_point deadline, std::string& buffer);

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
