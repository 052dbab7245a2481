/*
 * Picks the first interface address whose dotted text begins with a fixed prefix.
 * ListSystemAddresses copies the system's linked list into plain entries, and GetIP filters
 * whatever list its lister returns, so the choice works the same over another source. The result
 * tells three outcomes apart: a full address, the bare prefix when nothing matched, and an empty
 * string when the listing failed.
 */
#include "helper/get_ip.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/errno_text.hpp"
#include "base/output.hpp"

namespace helper {
namespace {

constexpr std::string_view kPrefix = "192.168.";

// The four IPv4 bytes of an entry, in either form, or nullptr for a real IPv6 address.
const unsigned char* IPv4Bytes(const InterfaceAddress& address) {
  if (address.family == InterfaceAddress::Family::kIPv4) return address.bytes.data();
  static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address.bytes.data(), kMapped.data(), kMapped.size()) == 0) {
    return address.bytes.data() + 12;
  }
  return nullptr;
}

std::string DottedText(const unsigned char* bytes) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text.push_back('.');
    // The byte is promoted to int, so 168 is written as the digits "168" and not as one character.
    text.append(std::to_string(bytes[i]));
  }
  return text;
}

}  // namespace

base::Result<std::vector<InterfaceAddress>> ListSystemAddresses() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) return base::Failure{"getifaddrs: " + base::ErrnoText(errno)};
  // Freed however the listing ends, a failing push_back included.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(first, &freeifaddrs);
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    InterfaceAddress address;
    // getifaddrs may give an entry without an address; it must be caught before sa_family is read.
    if (entry->ifa_addr == nullptr) {
      address.family = InterfaceAddress::Family::kOther;
    } else if (entry->ifa_addr->sa_family == AF_INET) {
      address.family = InterfaceAddress::Family::kIPv4;
      sockaddr_in in{};
      std::memcpy(&in, entry->ifa_addr, sizeof in);
      // The address is in network byte order, so bytes[0] is the first dotted number whatever the
      // machine's own order.
      std::memcpy(address.bytes.data(), &in.sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      address.family = InterfaceAddress::Family::kIPv6;
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ifa_addr, sizeof in6);
      std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
    }
    // Entries of other families are kept too, with the default kOther, and GetIP skips them.
    addresses.push_back(address);
  }
  return addresses;
}

std::string GetIP(const AddressLister& lister) {
  const base::Result<std::vector<InterfaceAddress>> addresses = lister();
  if (!addresses) {
    base::PrintLine("Error getting interface addresses:", addresses.Error());
    return "";
  }
  for (const InterfaceAddress& address : *addresses) {
    if (address.family == InterfaceAddress::Family::kOther) continue;
    const unsigned char* v4 = IPv4Bytes(address);
    if (v4 == nullptr) continue;  // IPv6 text never begins with the prefix
    if (v4[0] == 127) continue;   // loopback
    std::string text = DottedText(v4);
    if (text.compare(0, kPrefix.size(), kPrefix) == 0) return text;
  }
  return std::string(kPrefix);
}

std::string GetIP() { return GetIP(ListSystemAddresses); }

}  // namespace helper
