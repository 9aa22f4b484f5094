/*
 * Checks exporter names and listen addresses, starting from address literals that inet_pton turns
 * into the bytes a socket would report. The listen cases go through the system's resolver but open
 * no socket. Failures are checked by the start of their message, which names the rejected host.
 */
#include "intake/exporter_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace collector {
namespace {

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value; a bad literal
// is reported with its text and the test goes on.
std::array<std::uint8_t, 16> v6(const char* text) {
  std::array<std::uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

TEST(ExporterAddress, Ipv6TextFollowsRfc5952) {
  const struct {
    const char* given;
    const char* text;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays 0
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"fe80::", "fe80::"},
      {"::102:304", "::102:304"},  // no dotted form but for mapped addresses
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
  };
  // Each literal passes through its 16 bytes, so upper case and padding zeros are lost on the way
  // and the text depends on ipv6_text alone.
  for (const auto& c : cases) EXPECT_EQ(ipv6_text(v6(c.given)), c.text) << c.given;
}

TEST(ExporterAddress, MappedSendersAreNamedAsIpv4) {
  sockaddr_storage s{};
  auto& six = reinterpret_cast<sockaddr_in6&>(s);
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(2055);
  inet_pton(AF_INET6, "::ffff:192.0.2.7", &six.sin6_addr);
  EXPECT_EQ(exporter_of(s).host, "192.0.2.7");
  EXPECT_EQ(exporter_of(s).port, 2055);
  // Only the address is replaced; the family and port set above still hold.
  inet_pton(AF_INET6, "2001:DB8::7", &six.sin6_addr);
  EXPECT_EQ(exporter_of(s).host, "2001:db8::7");

  sockaddr_storage t{};
  auto& four = reinterpret_cast<sockaddr_in&>(t);
  four.sin_family = AF_INET;
  four.sin_port = htons(9995);
  inet_pton(AF_INET, "198.51.100.1", &four.sin_addr);
  EXPECT_EQ(exporter_of(t).host, "198.51.100.1");
  EXPECT_EQ(exporter_of(t).port, 9995);
}

TEST(ExporterAddress, ListenAddressByFamily) {
  const ListenAddress both = listen_address("::", 2055);
  EXPECT_EQ(both.family, AF_INET6);
  EXPECT_TRUE(both.dual_stack);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6&>(both.address).sin6_port), 2055);
  // An empty host is taken as "::", so it is dual stack too.
  EXPECT_TRUE(listen_address("", 1).dual_stack);
  const ListenAddress one = listen_address("::1", 1);
  EXPECT_EQ(one.family, AF_INET6);
  // An IPv6 address other than the unspecified one does not take IPv4.
  EXPECT_FALSE(one.dual_stack);
  const ListenAddress four = listen_address("127.0.0.1", 1);
  EXPECT_EQ(four.family, AF_INET);
  EXPECT_FALSE(four.dual_stack);
  const ListenAddress fallback = ipv4_fallback(both);
  EXPECT_EQ(fallback.family, AF_INET);
  // Reading 2055 back shows that the port kept its network byte order on the way from the IPv6
  // structure to the IPv4 one.
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(fallback.address).sin_port), 2055);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(fallback.address).sin_addr.s_addr, INADDR_ANY);

  // A malformed IPv6 literal, numbers above 255, and a name under .invalid, a domain reserved so
  // that it never resolves.
  for (const char* bad : {"2001:db8::zz", "999.1.1.1", "no-such-host.invalid"}) {
    try {
      listen_address(bad, 2055);
      ADD_FAILURE() << bad << " accepted";
    } catch (const std::runtime_error& e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the rest of the message holds the resolver's own words, which differ between systems.
      EXPECT_EQ(std::string(e.what()).rfind(std::string("--host ") + bad + " names no address", 0),
                0u)
          << e.what();
    }
  }
  // The first port that does not fit in 16 bits.
  EXPECT_THROW(listen_address("::", 65536), std::runtime_error);
  EXPECT_EQ(host_and_port("::", 2055), "[::]:2055");
  EXPECT_EQ(host_and_port("192.0.2.1", 2055), "192.0.2.1:2055");
}

}  // namespace
}  // namespace collector
