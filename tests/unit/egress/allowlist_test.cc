// Host normalisation and allow-list matching.
#include "internal/egress/allowlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesk::egress {
namespace {

// Normalising lowers the case, drops one final dot, and takes IPv6 addresses out of their brackets
// into the short form. Two spellings of one host therefore end up as the same Name, which is what
// the list compares.
TEST(Host, Normalised) {
  struct Case {
    std::string raw, name;
    bool ip;
  };
  for (const Case& c : std::vector<Case>{
           {"Example.COM", "example.com", false},
           {"example.com.", "example.com", false},
           {"_dmarc.x-y.example", "_dmarc.x-y.example", false},
           {"xn--bcher-kva.example", "xn--bcher-kva.example", false},
           {"10.0.2.2", "10.0.2.2", true},
           {"10.0.2.2.", "10.0.2.2", true},
           {"[::1]", "::1", true},
           {"[0:0:0:0:0:0:0:1]", "::1", true},
           {"[2001:DB8::1]", "2001:db8::1", true},
       }) {
    auto h = NormaliseHost(c.raw);
    ASSERT_TRUE(h) << c.raw << ": " << h.error().Message;
    EXPECT_EQ(h->Name, c.name) << c.raw;
    EXPECT_EQ(h->IP, c.ip) << c.raw;
  }
}

TEST(Host, Refused) {
  // Other spellings of an IPv4 address reach addresses the list never named;
  // non-ASCII names must be written in their xn-- form.
  for (const std::string& raw : std::vector<std::string>{
           "", ".", "a..b", "bücher.example", "127.1", "0x7f.0.0.1", "2130706433", "010.0.0.1",
           "256.0.0.1", "1.2.3.4.5", "a b", "a/b", "host:80", "[::1", "[zz::1]", "-", "a.1a",
           std::string(64, 'a') + ".example", std::string(250, 'a') + ".com"}) {
    EXPECT_FALSE(NormaliseHost(raw)) << raw;
  }
  EXPECT_NE(NormaliseHost("bücher.example").error().Message.find("xn--"), std::string::npos);
}

TEST(Authority, Parsed) {
  // With nullopt there is no default port, so the text must carry one; the 80 passed further down
  // fills in for a missing port.
  auto a = ParseAuthority("Example.com:8443", std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Host.Name, "example.com");
  EXPECT_EQ(a->Port, 8443);
  a = ParseAuthority("[::1]:443", std::nullopt);
  ASSERT_TRUE(a);
  // Name holds "::1" without brackets; formatting puts them back so that the port can be told from
  // the address.
  EXPECT_EQ(FormatAuthority(a->Host, a->Port), "[::1]:443");
  a = ParseAuthority("example.com", 80);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Port, 80);
  // Ports run from 1 to 65535 and are digits alone, so 0, 65536, "+80" and "8x" all fail. An IPv6
  // address without brackets fails too.
  for (const char* bad : {"example.com", "example.com:", "example.com:0", "example.com:65536",
                          "example.com:+80", "example.com:8x", "::1:443", "[::1]x:1"}) {
    EXPECT_FALSE(ParseAuthority(bad, std::nullopt)) << bad;
  }
}

TEST(AllowList, Matching) {
  // Entries are normalised as hosts are: "Upper.Example." admits upper.example.
  auto list = ParseAllowList({"example.com", "*.example.org", "api.test:8443", "10.0.2.2:8000",
                              "[::1]:9000", "Upper.Example."});
  ASSERT_TRUE(list) << list.error().Message;
  struct Case {
    std::string host;
    uint16_t port;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           // Without a port an entry admits 80 and 443 only.
           {"example.com", 443, true},
           {"EXAMPLE.com.", 80, true},
           {"example.com", 22, false},
           {"www.example.com", 443, false},
           {"badexample.com", 443, false},
           // A wildcard covers every name below it, not the name itself.
           {"api.example.org", 443, true},
           {"a.b.example.org", 80, true},
           {"example.org", 443, false},
           {"evilexample.org", 443, false},
           {"api.example.org", 8080, false},
           {"api.test", 8443, true},
           {"api.test", 443, false},
           {"10.0.2.2", 8000, true},
           {"10.0.2.2", 80, false},
           {"[::1]", 9000, true},
           {"[0::1]", 9000, true},
           {"upper.example", 443, true},
       }) {
    // Allows takes a normalised host, so each name goes through NormaliseHost first, as
    // "EXAMPLE.com." and "[0::1]" need in order to match.
    auto h = NormaliseHost(c.host);
    ASSERT_TRUE(h) << c.host;
    EXPECT_EQ(list->Allows(*h, c.port), c.allowed) << c.host << ":" << c.port;
  }
  // A name that looks like an address is never matched by a name rule.
  auto ipList = ParseAllowList({"*.0.2.2"});
  // The entry is refused when the list is parsed, so no such rule ever gets to matching.
  EXPECT_FALSE(ipList);
}

TEST(AllowList, BadEntriesNamed) {
  for (const char* bad : {"*", "*.", "a.*.com", "*.10.0.0.1", "example.com:0", "exa mple.com",
                          "bücher.de", "[::1]:x", "host:80:90"}) {
    // One bad entry fails the whole list, even after a good one, and the message quotes that entry
    // as it was written.
    auto list = ParseAllowList({"ok.example", bad});
    ASSERT_FALSE(list) << bad;
    EXPECT_NE(list.error().Message.find(std::string("\"") + bad + "\""), std::string::npos)
        << list.error().Message;
  }
}

// Entries that read as something else are refused with what is wrong.
TEST(AllowList, RefusedWithTheReason) {
  struct Case {
    std::string entry;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"http://x.com", "never a scheme: write \"x.com\", without \"http://\""},
           {"https://x.com:8443/path",
            "never a scheme: write \"x.com:8443\", without \"https://\""},
           {"*.com", "not over the single label \"com\""},
           {"*.Internal.", "not over the single label \"internal\""},
       }) {
    auto list = ParseAllowList({c.entry});
    ASSERT_FALSE(list) << c.entry;
    // Position 0 means the message opens with the entry as typed, "*.Internal." for one, while the
    // reason after it gives the label in its normalised form, "internal".
    EXPECT_EQ(list.error().Message.find("\"" + c.entry + "\": "), 0u) << list.error().Message;
    EXPECT_NE(list.error().Message.find(c.reason), std::string::npos) << list.error().Message;
  }
  // Two labels or more under a wildcard stay allowed.
  for (const char* good : {"*.example.com", "*.co.uk", "x.com"}) {
    EXPECT_TRUE(ParseAllowList({good})) << good;
  }
}

}  // namespace
}  // namespace tesk::egress
