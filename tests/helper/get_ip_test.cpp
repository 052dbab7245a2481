// The local address lookup over injected address lists, and once over a real private network.
#include "helper/get_ip.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace {

using helper::InterfaceAddress;
using test::Options;
using Family = InterfaceAddress::Family;

// Checks which text the lookup gives for a list of interface addresses: the first one in 192.168,
// plain or IPv4-mapped, the bare prefix "192.168." when none fits, and empty text when the list
// cannot be had. Small builders make entries by hand, and an injected lister hands them to the
// lookup. The last test runs a probe program in a new network namespace instead and compares what
// it prints.
InterfaceAddress V4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  InterfaceAddress address;
  address.family = Family::kIPv4;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

InterfaceAddress Mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  InterfaceAddress address;
  address.family = Family::kIPv6;
  // Ten zero bytes, two of 0xff, then the IPv4 address: Mapped(192, 168, 7, 7) is
  // ::ffff:192.168.7.7.
  address.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  return address;
}

InterfaceAddress V6(std::initializer_list<unsigned char> bytes) {
  InterfaceAddress address;
  address.family = Family::kIPv6;
  // The copy has no bound of its own, so a list must not be longer than `bytes`; the callers here
  // give 16.
  std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
  return address;
}

// The table's non-IP entry is a default-constructed one, so that row rests on the default family.
InterfaceAddress Other() { return InterfaceAddress{}; }

TEST(GetIPTest, InjectedLists) {
  const InterfaceAddress loopback6 = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // An IPv6 address whose last four bytes read 192.168.0.1 is not IPv4.
  const InterfaceAddress compatible = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 0, 1});
  struct Row {
    const char* name;
    std::vector<InterfaceAddress> list;
    std::string expected;
  };
  const std::vector<Row> cases = {
      {"first qualifying after others",
       {V4(127, 0, 0, 1), V4(10, 0, 0, 5), V4(192, 168, 1, 20)},
       "192.168.1.20"},
      {"the first reported wins", {V4(192, 168, 56, 1), V4(192, 168, 1, 20)}, "192.168.56.1"},
      {"non-IP entries skipped", {Other(), V4(192, 168, 0, 1)}, "192.168.0.1"},
      {"only loopback and IPv6", {V4(127, 0, 0, 1), loopback6, compatible}, "192.168."},
      {"only other private ranges", {V4(10, 0, 0, 5), V4(172, 16, 0, 2)}, "192.168."},
      {"a look-alike prefix", {V4(192, 16, 81, 1), V4(19, 216, 8, 1)}, "192.168."},
      {"IPv4-mapped form", {Mapped(127, 0, 0, 1), Mapped(192, 168, 7, 7)}, "192.168.7.7"},
      {"empty list", {}, "192.168."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lister = [&]() -> base::Result<std::vector<InterfaceAddress>> { return c.list; };
    EXPECT_EQ(helper::GetIP(lister), c.expected);
  }
}

TEST(GetIPTest, ListingFailurePrintsOneLineAndGivesEmptyText) {
  // The capture must start before the call; reading it back ends it, so the later check on the
  // result reports normally.
  testing::internal::CaptureStdout();
  const std::string result = helper::GetIP([]() -> base::Result<std::vector<InterfaceAddress>> {
    return base::Failure{"netlink: too many open files"};
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error getting interface addresses: netlink: too many open files\n");
  EXPECT_EQ(result, "");
}

// The system's list in a private network namespace: a down veth end holding 10.x and two
// 192.168 addresses, its peer up with other addresses, and extra loopback addresses. No traffic
// is sent anywhere.
TEST(GetIPTest, SystemListInPrivateNetwork) {
  struct Row {
    const char* name;
    std::string setup;
    std::string expected;
  };
  const std::vector<Row> cases = {
      {"first 192.168 address of a down interface",
       "ip addr add 127.0.0.2/8 dev lo; ip addr add 172.16.0.2/24 dev v1; "
       "ip -6 addr add fd00::1/64 dev v1; ip link set v1 up; ip addr add 10.1.2.3/24 dev v0; "
       "ip addr add 192.168.56.1/24 dev v0; ip addr add 192.168.1.20/32 dev v0",
       "192.168.56.1"},
      {"none qualifies", "ip addr add 10.1.2.3/24 dev v0; ip -6 addr add fd00::2/64 dev v0",
       "192.168."},
      {"an IPv4 address mapped into IPv6", "ip -6 addr add ::ffff:192.168.7.7/128 dev v0",
       "192.168.7.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The veth pair is made before the row's setup, which names v0 and v1. v0 is never set up, so
    // it stays down. `exec` replaces the shell, so the exit status is then the probe's.
    test::Process process(Options({"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                                   "ip link set lo up && ip link add v0 type veth peer name v1 "
                                   "&& " +
                                       c.setup + " && exec " HTTP_SERVER_PROBE " getip"}));
    ASSERT_TRUE(process.WaitExit(std::chrono::seconds(10)));
    // A failing exit with nothing printed is taken as a missing namespace and skips the rest of
    // the rows too; a failing exit with output still goes to the comparison.
    if (process.ExitCode() != 0 && process.Stdout().empty()) {
      GTEST_SKIP() << "no private network namespace here: " << process.Stderr();
    }
    EXPECT_EQ(process.Stdout(), c.expected + "\n");
  }
}

}  // namespace
