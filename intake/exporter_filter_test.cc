/*
 * Tries the filter with lists that mix IPv4, IPv6 and mapped entries, using addresses on both
 * sides of the prefixes' edges. The text, number and socket forms of the check are all exercised,
 * and should agree on an address. Bad entries are checked by their exact message.
 */
#include "intake/exporter_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace collector {
namespace {

TEST(ExporterFilter, AllowsAddressesAndPrefixesOfBothFamilies) {
  const ExporterFilter f = ExporterFilter::parse(
      " 192.0.2.0/24,198.51.100.7  2001:db8::/32, 10.0.0.0/9 ::ffff:203.0.113.1 "
      "::ffff:100.64.0.0/106");
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"192.0.2.0", true},    {"192.0.2.255", true},      {"192.0.3.0", false},
      {"198.51.100.7", true}, {"198.51.100.8", false},    {"2001:db8::1", true},
      {"2001:db9::1", false}, {"10.127.255.255", true},   {"10.128.0.0", false},
      {"203.0.113.1", true},  {"::ffff:192.0.2.9", true}, {"no address", false},
      {"100.127.0.1", true},  {"100.128.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.allows(std::string(c.address)), c.allowed) << c.address;
    in_addr v4{};
    // Only the dotted cases have an IPv4 number to check; s_addr is already in network byte order.
    if (inet_pton(AF_INET, c.address, &v4) == 1) {
      EXPECT_EQ(f.allows_ipv4(v4.s_addr), c.allowed) << c.address;
    }
  }
  EXPECT_FALSE(f.allows_all());
}

// What the dual-stack socket reports: IPv4 senders as ::ffff:a.b.c.d match the IPv4 entries.
TEST(ExporterFilter, SendersOfEitherSocketFamily) {
  const ExporterFilter f = ExporterFilter::parse("192.0.2.0/24 2001:db8::/32");
  const struct {
    int family;
    const char* address;
    bool allowed;
  } cases[] = {
      {AF_INET6, "::ffff:192.0.2.9", true}, {AF_INET6, "::ffff:192.0.3.9", false},
      {AF_INET6, "2001:db8::7", true},      {AF_INET6, "2001:db9::7", false},
      {AF_INET, "192.0.2.9", true},         {AF_INET, "192.0.3.9", false},
  };
  for (const auto& c : cases) {
    sockaddr_storage s{};
    s.ss_family = static_cast<sa_family_t>(c.family);
    // The address lies at a different offset in each structure, so the family picks where
    // inet_pton writes.
    void* where = c.family == AF_INET
                      ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(s).sin_addr)
                      : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(s).sin6_addr);
    ASSERT_EQ(inet_pton(c.family, c.address, where), 1) << c.address;
    EXPECT_EQ(f.allows(s), c.allowed) << c.address;
  }
}

TEST(ExporterFilter, EmptyAllowsEveryoneAndBadEntriesAreNamed) {
  // Separators alone give no entries, which is the same as an empty list.
  EXPECT_TRUE(ExporterFilter::parse(" , ").allows_all());
  EXPECT_TRUE(ExporterFilter().allows("203.0.113.50"));
  // In turn: a length one too long for each family, a missing length, an address of three parts, a
  // name, which is not resolved, and a length that is no number.
  for (const char* bad : {"192.0.2.0/33", "2001:db8::/129", "192.0.2.0/", "192.0.2/24",
                          "host.example", "1.2.3.4/x"}) {
    try {
      // The valid entry in front shows that the message names the failing entry, not the whole
      // text.
      ExporterFilter::parse(std::string("192.0.2.1, ") + bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("not an address or prefix: ") + bad);
    }
  }
}

}  // namespace
}  // namespace collector
