// Moves the calling process into a private network namespace with only loopback up, so tests
// can use fixed ports without touching the machine's network.
#pragma once

#include <optional>
#include <string>

namespace test {

// Must run while the process has one thread (first thing in main). Returns the reason when the
// namespace cannot be made (neither root nor unprivileged user namespaces available).
std::optional<std::string> EnterPrivateNetwork();

}  // namespace test
