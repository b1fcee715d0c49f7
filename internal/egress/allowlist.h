// The egress allow list: which host names and ports the guest's proxy
// requests may reach. Pure functions, no system access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tesk::egress {

// A host as the proxy compares it: a DNS name in lower case without a
// trailing dot, or an IP address in its canonical text (IPv6 without
// brackets).
struct Host {
  std::string Name;
  bool IP = false;
};

// Normalises a host from a request or a list entry. Names: ASCII letters,
// digits, '-' (not first or last) and '_' in dot-separated labels of 1 to
// 63 bytes, at most 253
// bytes in all, one trailing dot allowed. A name whose last label starts with
// a digit reads as an IPv4 address and must be one in dotted decimal without
// leading zeros. IPv6 addresses come in brackets. Non-ASCII (international)
// names are refused: their xn-- form is the one to use.
platform::Result<Host> NormaliseHost(std::string_view raw);

// "host:port" (port required) or, with a default port, "host" too; an IPv6
// host in brackets.
struct Authority {
  egress::Host Host;
  uint16_t Port = 0;
};
platform::Result<Authority> ParseAuthority(std::string_view text,
                                           std::optional<uint16_t> defaultPort);
platform::Result<uint16_t> ParsePort(std::string_view text);

// One entry: "example.com", "*.example.com" (every name below example.com,
// not example.com itself), an IP address ("10.1.2.3", "[::1]"), each with an
// optional ":port". Without a port an entry allows ports 80 and 443.
struct Rule {
  egress::Host Host;
  bool Wildcard = false;
  std::optional<uint16_t> Port;
};
platform::Result<Rule> ParseRule(std::string_view entry);

struct AllowList {
  std::vector<Rule> Rules;
  bool Allows(const Host& host, uint16_t port) const;
};
// The error names the first entry that is not valid.
platform::Result<AllowList> ParseAllowList(const std::vector<std::string>& entries);

// The text of an authority for messages and the log: "[::1]:443" for IPv6.
std::string FormatAuthority(const Host& host, uint16_t port);

}  // namespace tesk::egress
