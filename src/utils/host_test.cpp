/*
 * Tests the choice of this host's name, the text checks and the real lookups. Most cases for
 * FilterMyHostname inject a fake resolver and a fake address list, so their results do not depend
 * on the machine; the last test uses the system's resolver and interfaces and derives its
 * expectations from what GetMyIps returns.
 */
#include "utils/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace merrow::utils {
namespace {

using Addrs = std::vector<std::string>;

// The lambda owns the table, so the resolver stays valid after this function returns. A host
// missing from the table acts as a failed lookup.
HostResolver FakeResolver(std::map<std::string, Addrs> table) {
  return [table = std::move(table)](const std::string& host) -> base::Result<Addrs> {
    auto it = table.find(host);
    if (it == table.end()) return base::Error("lookup " + host + ": no such host");
    return it->second;
  };
}

MyIpsLister FakeIps(Addrs ips) {
  return [ips = std::move(ips)]() -> base::Result<Addrs> { return ips; };
}

TEST(FilterMyHostnameTest, FirstCandidateResolvingToAnOwnAddressWins) {
  base::LogCapture cap;
  // "c" matches only through its second address, so all addresses of a candidate must be tried.
  // "d" would match as well but comes later.
  auto resolver = FakeResolver({{"a", {"10.0.0.1"}}, {"c", {"10.0.0.9", "10.0.0.5"}}, {"d", {"10.0.0.5"}}});
  auto host = FilterMyHostname(cap.logger(), {"a", "b", "c", "d"}, resolver, FakeIps({"10.0.0.5", "::1"}));
  ASSERT_TRUE(host.ok()) << host.error().Text();
  EXPECT_EQ(*host, "c");  // "b" fails to resolve and is skipped
  EXPECT_TRUE(cap.Contains("IPs configured for this node: [10.0.0.5 ::1]"));
  EXPECT_TRUE(cap.Contains("The configured IP '10.0.0.5' matches with the host 'c'; assuming this is our hostname"));
}

TEST(FilterMyHostnameTest, FailuresNameBothLists) {
  auto resolver = FakeResolver({{"a", {"127.0.0.1"}}, {"b", {"10.1.1.1"}}});
  // The null logger also checks that FilterMyHostname runs without one. Both hosts resolve, but
  // neither address is in the list.
  auto none = FilterMyHostname(nullptr, {"a", "b"}, resolver, FakeIps({"10.0.0.5", "::1"}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "cannot find my hostname; available hostnames: [a b]; my IPs: [10.0.0.5 ::1]");

  MyIpsLister broken = []() -> base::Result<Addrs> { return base::Error("route ip+net: permission denied"); };
  // The address list is fetched before any lookup, so its failure is reported even though "a"
  // would resolve.
  auto failed = FilterMyHostname(nullptr, {"a"}, resolver, broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "failed getting IPs for this node; reason: route ip+net: permission denied");
}

TEST(HostTest, AddressAndNameChecks) {
  struct Case {
    std::string text;
    bool ipv4, ipv6, name;
  };
  const Case cases[] = {
      {"10.0.0.1", true, false, true},  // digits and dots also form a name
      {"10.0.0.256", false, false, true},
      {"fe80::1", false, true, false},
      {"[::1]", false, false, false},
      {"corp.example", false, false, true},
      {"a-b.c", false, false, true},
      {"-a.example", false, false, false},
      {"a-.example", false, false, false},
      {"a..example", false, false, false},
      {"example.", false, false, false},
      {"", false, false, false},
      {"a b", false, false, false},
      {"a;reboot", false, false, false},
      {"$(id)", false, false, false},
      {"10.0.0.1\n", false, false, false},
      {std::string(63, 'a') + ".b", false, false, true},
      {std::string(64, 'a') + ".b", false, false, false},
      {std::string("10.0.0.1\0x", 10), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIPv4(c.text), c.ipv4);
    EXPECT_EQ(IsIPv6(c.text), c.ipv6);
    EXPECT_EQ(IsHostName(c.text), c.name);
  }
  std::string long_name;
  while (long_name.size() < 260) long_name += "abcdefghi.";
  // Labels of nine letters and a dot take ten characters, so the first 253 end in "abc" and form a
  // valid name. The next line adds "abcd" to 250 characters; its labels are fine too, and only the
  // total of 254 fails.
  EXPECT_TRUE(IsHostName(long_name.substr(0, 253)));
  EXPECT_FALSE(IsHostName(long_name.substr(0, 250) + "abcd"));
}

TEST(HostTest, RealResolverAndInterfaces) {
  auto ips = GetMyIps();
  ASSERT_TRUE(ips.ok()) << ips.error().Text();
  EXPECT_EQ(std::count(ips->begin(), ips->end(), "127.0.0.1"), 0);

  auto literal = ResolveHost("127.0.0.1");
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal, Addrs{"127.0.0.1"});
  // The top-level name "invalid" is reserved and is not meant to resolve.
  auto bad = ResolveHost("no-such-host.invalid");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "lookup no-such-host.invalid: no such host");

  // 127.0.0.1 never names this host; an address of one of its interfaces does.
  auto only_loopback = FilterMyHostname(nullptr, {"127.0.0.1"});
  EXPECT_FALSE(only_loopback.ok());
  if (!ips->empty()) {
    // The first candidate is skipped for its failed lookup and the second for lack of a match,
    // which leaves the interface address.
    auto found = FilterMyHostname(nullptr, {"no-such-host.invalid", "127.0.0.1", ips->front()});
    ASSERT_TRUE(found.ok()) << found.error().Text();
    EXPECT_EQ(*found, ips->front());
  }
}

}  // namespace
}  // namespace merrow::utils
