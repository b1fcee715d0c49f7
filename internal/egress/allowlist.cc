/*
 * Parses hosts, ports and allow-list entries, and decides whether a host and port match a rule.
 * List entries and request targets both go through NormaliseHost, so Allows can compare plain
 * strings: both sides have the same case, no trailing dot and one spelling per address.
 * ParseAllowList gives a list only when each entry was valid, and an empty list allows nothing.
 */
#include "internal/egress/allowlist.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace tesk::egress {
namespace {

using platform::Result;

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal numbers of 0 to 255 without leading zeros, dot-separated.
bool canonicalIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // At most three digits keep v at 999 or less. An empty part also catches a dot at the end, as
    // in "1.2.3.".
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    for (char c : part) {
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s = s.substr(dot + 1);
  }
  return parts == 4;
}

// Goes through the binary form so that different spellings of an address end up as the same text:
// "0:0:0:0:0:0:0:1" and "::1" both give "::1".
Result<Host> ipv6(std::string_view inner) {
  std::string text(inner);
  std::array<unsigned char, 16> bin{};
  if (inet_pton(AF_INET6, text.c_str(), bin.data()) != 1) {
    return platform::Fail(fmt::format("\"{}\" is not an IPv6 address", text));
  }
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (inet_ntop(AF_INET6, bin.data(), out.data(), out.size()) == nullptr) {
    return platform::Fail(fmt::format("\"{}\" is not an IPv6 address", text));
  }
  return Host{out.data(), true};
}

}  // namespace

Result<Host> NormaliseHost(std::string_view raw) {
  // Brackets are the one way in for IPv6: without them the address fails below, because ':' is not
  // allowed in a label.
  if (raw.size() >= 2 && raw.front() == '[' && raw.back() == ']') {
    return ipv6(raw.substr(1, raw.size() - 2));
  }
  std::string name;
  name.reserve(raw.size());
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      return platform::Fail(
          "international host names are not accepted as written: use their xn-- (punycode) form");
    }
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Drops a single dot. "example.com.." keeps one and is then refused for its empty label.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return platform::Fail("empty host name");
  if (name.size() > kMaxName) return platform::Fail("host name longer than 253 bytes");
  size_t start = 0;
  std::string_view last;
  // With <=, a name that still ends in a dot gets one more round, which finds the empty label.
  // After the last label start is size + 1 and the loop ends, so last is never empty below.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    std::string_view label(name.data() + start, dot - start);
    if (label.empty())
      return platform::Fail(fmt::format("host name \"{}\" has an empty label", name));
    if (label.size() > kMaxLabel) return platform::Fail("host name label longer than 63 bytes");
    if (label.front() == '-' || label.back() == '-') {
      return platform::Fail(
          fmt::format("host name \"{}\" has a label that starts or ends with '-'", name));
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_')) {
        return platform::Fail(fmt::format(
            "host name \"{}\" has a character other than letters, digits, '-' and '_'", name));
      }
    }
    last = label;
    start = dot + 1;
  }
  // As in URLs, a name ending in a number is an IPv4 address; other spellings
  // of one (127.1, 0x7f.0.0.1, 2130706433) would reach an address that the
  // list never named.
  if (isDigit(last.front())) {
    if (!canonicalIPv4(name)) {
      return platform::Fail(
          fmt::format("\"{}\" is neither a host name nor an IPv4 address in dotted decimal", name));
    }
    return Host{name, true};
  }
  return Host{name, false};
}

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The length limit applies to the text, so "00080" is port 80 while "000080" is refused. Five
  // digits cannot overflow v, which leaves values such as 99999 to the range check.
  bool digits = !text.empty() && text.size() <= 5;
  for (char c : text) digits = digits && isDigit(c);
  if (!digits || ec != std::errc() || p != text.data() + text.size() || v == 0 || v > 65535) {
    return platform::Fail(fmt::format("\"{}\" is not a port (1 to 65535)", text));
  }
  return static_cast<uint16_t>(v);
}

Result<Authority> ParseAuthority(std::string_view text, std::optional<uint16_t> defaultPort) {
  std::string_view host = text;
  std::optional<std::string_view> port;
  // Brackets are looked for first, because the colons inside them would pass for the one before
  // the port. "[::1]:443" gives host "[::1]" and port "443".
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return platform::Fail("unclosed '[' in host");
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return platform::Fail("text after the IPv6 address");
      port = rest.substr(1);
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // An IPv6 address without brackets is cut here too, but does not get through: "::1" gives the
    // host ":", which NormaliseHost refuses.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  Authority a;
  a.Host = TESK_TRY(NormaliseHost(host));
  // "host:" counts as having a port, an empty one, and is refused instead of getting the default.
  if (port) {
    a.Port = TESK_TRY(ParsePort(*port));
  } else if (defaultPort) {
    a.Port = *defaultPort;
  } else {
    return platform::Fail(fmt::format("\"{}\" has no port", text));
  }
  return a;
}

Result<Rule> ParseRule(std::string_view entry) {
  // An entry names a host, never a URL: "http://x.com" would otherwise read
  // as host "http" with port "//x.com".
  if (size_t scheme = entry.find("://"); scheme != std::string_view::npos) {
    std::string_view after = entry.substr(scheme + 3);
    after = after.substr(0, after.find('/'));
    return platform::Fail(fmt::format(
        "an entry names a host (and port), never a scheme: write \"{}\", without \"{}\"", after,
        entry.substr(0, scheme + 3)));
  }
  Rule r;
  std::string_view rest = entry;
  // Just a leading "*." makes a wildcard; a star anywhere else reaches NormaliseHost and is
  // refused as a character.
  if (rest.starts_with("*.")) {
    r.Wildcard = true;
    rest.remove_prefix(2);
  }
  std::string_view host = rest;
  std::optional<std::string_view> port;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return platform::Fail("unclosed '['");
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return platform::Fail("text after the IPv6 address");
      port = rest.substr(close + 2);
    }
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  r.Host = TESK_TRY(NormaliseHost(host));
  if (r.Wildcard && r.Host.IP)
    return platform::Fail("a wildcard applies to names, not to addresses");
  // "*.com" would open every name of a top-level domain.
  if (r.Wildcard && r.Host.Name.find('.') == std::string::npos) {
    return platform::Fail(fmt::format(
        "a wildcard must stand over a name of two labels or more (\"*.example.{}\"), not over "
        "the single label \"{}\"",
        r.Host.Name, r.Host.Name));
  }
  // An absent port stays unset, which Allows takes as 80 or 443.
  if (port) r.Port = TESK_TRY(ParsePort(*port));
  return r;
}

Result<AllowList> ParseAllowList(const std::vector<std::string>& entries) {
  AllowList list;
  for (const auto& e : entries) {
    auto r = ParseRule(e);
    if (!r) return platform::Wrap(fmt::format("\"{}\"", e), r.error());
    list.Rules.push_back(std::move(*r));
  }
  return list;
}

bool AllowList::Allows(const Host& host, uint16_t port) const {
  for (const Rule& r : Rules) {
    if (r.Port ? *r.Port != port : (port != 80 && port != 443)) continue;
    // Names and addresses match only their own kind.
    if (r.Host.IP != host.IP) continue;
    if (!r.Wildcard) {
      if (r.Host.Name == host.Name) return true;
      continue;
    }
    const std::string& n = host.Name;
    const std::string& suffix = r.Host.Name;
    // The dot before the suffix is required. For "*.example.com", "a.example.com" matches,
    // "badexample.com" has a 'd' in that place, and "example.com" is too short. The size test
    // comes first because the index would wrap around without it.
    if (n.size() > suffix.size() + 1 && n.ends_with(suffix) &&
        n[n.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string FormatAuthority(const Host& host, uint16_t port) {
  // An IPv6 address needs brackets so that its colons stay apart from the port's.
  if (host.IP && host.Name.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", host.Name, port);
  return fmt::format("{}:{}", host.Name, port);
}

}  // namespace tesk::egress
