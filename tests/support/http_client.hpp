// A minimal blocking HTTP client for process-level tests: loopback only, bounded in time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace test {

// Connects to 127.0.0.1:port, sends `request` as it stands and reads until the peer closes or
// `timeout` passes. Empty when the connection cannot be made.
std::optional<std::string> Exchange(int port, std::string_view request,
                                    std::chrono::milliseconds timeout);

// Retries connecting until the port accepts or `timeout` passes.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// Whether something accepts connections on 127.0.0.1:port right now.
bool PortAccepts(int port);

}  // namespace test
