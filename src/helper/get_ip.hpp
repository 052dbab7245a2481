// The local address lookup: the first IPv4 address of this machine that begins with "192.168.",
// for the test servers' running line.
//
//   helper::GetIP();  // "192.168.1.20", or "192.168." when none qualifies, or "" on failure
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace helper {

// Returns the text of the first address, in the system's order, that is IPv4 (4-byte or
// IPv4-mapped form), not loopback and begins with "192.168."; "192.168." when none does. When the
// addresses cannot be listed, prints "Error getting interface addresses: <why>" on standard
// output and returns "".
std::string GetIP();

// One entry of the system's address list.
struct InterfaceAddress {
  enum class Family { kOther, kIPv4, kIPv6 };
  Family family = Family::kOther;
  std::array<unsigned char, 16> bytes{};  // the first 4 for IPv4
};

// The list in the system's order, or a description of the failure.
using AddressLister = std::function<base::Result<std::vector<InterfaceAddress>>()>;

// GetIP over another address source; for tests.
std::string GetIP(const AddressLister& lister);

// The system's list: every address of every interface, up or down (getifaddrs).
base::Result<std::vector<InterfaceAddress>> ListSystemAddresses();

}  // namespace helper
