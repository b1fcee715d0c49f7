/*
 * Turns the raw bytes of a proxy request head into a checked Request, or a Refusal with the status
 * to answer, and writes the head that goes on to the origin server. HeadLength finds where the
 * head ends, ParseRequest takes exactly those bytes, and a plain-HTTP result then goes through
 * OriginHead. A CONNECT result leaves Path empty, so it has no origin form to write. No state is
 * kept between calls.
 */
#include "internal/egress/request.h"

#include <fmt/format.h>

#include "internal/platform/strings.h"

namespace tesk::egress {
namespace {

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::unexpected<Refusal> refuse(std::string reason, int status = 400) {
  return std::unexpected(Refusal{status, std::move(reason)});
}

// Splits the head into lines without their CRLF or LF; the final empty line
// is not included.
std::vector<std::string_view> lines(std::string_view head) {
  // Stops at the first empty line, so each line returned has at least one character; ParseRequest
  // relies on that when it calls front() on a header.
  std::vector<std::string_view> out;
  for (std::string_view line : platform::SplitLines(head)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    out.push_back(line);
  }
  return out;
}

bool hopByHop(std::string_view name) {
  for (std::string_view h : {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
                             "proxy-authenticate", "te", "trailer", "upgrade", "host"}) {
    if (equalFold(name, h)) return true;
  }
  return false;
}

}  // namespace

// Looks for a line feed followed by another, with at most one carriage return between them. "GET /
// HTTP/1.1\r\n\r\n" has its first line feed at index 15 and the second at 17, so the result is 18.
// Each call scans from the start of `data`.
std::optional<size_t> HeadLength(std::string_view data) {
  // The blank line may follow the request line's own break directly.
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    size_t j = i + 1;
    if (j < data.size() && data[j] == '\r') ++j;
    if (j < data.size() && data[j] == '\n') return j + 1;
  }
  return std::nullopt;
}

std::expected<Request, Refusal> ParseRequest(std::string_view head) {
  if (head.size() > kMaxHead) return refuse("request head too large", 431);
  std::vector<std::string_view> ls = lines(head);
  if (ls.empty()) return refuse("empty request");
  // The extra one is the request line: 101 lines pass, 102 are refused.
  if (ls.size() > kMaxHeaders + 1) return refuse("too many header lines", 431);

  std::string_view line = ls[0];
  if (line.size() > kMaxLine) return refuse("request line too long", 414);
  size_t sp1 = line.find(' ');
  // Carries npos over instead of searching from sp1 + 1, which would wrap to 0. The line must hold
  // exactly two spaces, so "GET  / HTTP/1.1" with a doubled space is refused.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse("malformed request line");
  }
  Request req;
  req.Method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.Version = std::string(line.substr(sp2 + 1));
  if (req.Method.empty()) return refuse("malformed request line");
  for (char c : req.Method) {
    if (!tokenChar(c)) return refuse("malformed method");
  }
  if (req.Version != "HTTP/1.1" && req.Version != "HTTP/1.0") {
    return refuse("unsupported HTTP version", 505);
  }
  for (char c : target) {
    // The cast keeps bytes from 0x80 up from comparing as negative where char is signed; they
    // pass, while spaces and control characters do not.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return refuse("malformed request target");
  }
  if (target.empty()) return refuse("malformed request target");

  if (req.Method == "CONNECT") {
    req.Connect = true;
    auto a = ParseAuthority(target, std::nullopt);
    if (!a) return refuse("bad CONNECT target: " + a.error().Message);
    req.Target = std::move(*a);
  } else {
    constexpr std::string_view kScheme = "http://";
    if (target.size() < kScheme.size() || !equalFold(target.substr(0, kScheme.size()), kScheme)) {
      if (target.size() > 8 && equalFold(target.substr(0, 8), "https://")) {
        return refuse("https:// requests go through CONNECT");
      }
      return refuse("not a proxy request: the target must be an absolute http:// URL");
    }
    std::string_view rest = target.substr(kScheme.size());
    // Without any of these characters `end` is npos, and substr then takes the whole rest as the
    // authority.
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return refuse("user information in the URL");
    auto a = ParseAuthority(authority, 80);
    if (!a) return refuse("bad host in the URL: " + a.error().Message);
    req.Target = std::move(*a);
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    req.Path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  }

  for (size_t i = 1; i < ls.size(); ++i) {
    std::string_view h = ls[i];
    if (h.size() > kMaxLine) return refuse("header line too long", 431);
    if (h.front() == ' ' || h.front() == '\t') return refuse("folded header line");
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse("malformed header line");
    std::string_view name = h.substr(0, colon);
    // A space is no token character, so "Host : x" is refused here rather than read as a header
    // named "Host".
    for (char c : name) {
      if (!tokenChar(c)) return refuse("malformed header name");
    }
    std::string_view value = h.substr(colon + 1);
    // OriginHead writes values out unchanged, so a stray carriage return left inside one must not
    // get through. Tabs are allowed.
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
        return refuse("control character in a header");
      }
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.Headers.emplace_back(std::string(name), std::string(value));
  }
  return req;
}

std::string OriginHead(const Request& req) {
  std::string out = fmt::format("{} {} {}\r\n", req.Method, req.Path, req.Version);
  const bool defaultPort = req.Target.Port == 80;
  std::string host = FormatAuthority(req.Target.Host, req.Target.Port);
  // Cuts at the last colon only, so that colons earlier in the host text stay.
  if (defaultPort) host = host.substr(0, host.rfind(':'));
  out += "Host: " + host + "\r\n";
  for (const auto& [name, value] : req.Headers) {
    // The client's own Host and Connection lines are dropped here, which leaves the ones written
    // by this function as the only ones. Transfer-Encoding is not in the list and goes on with the
    // request.
    if (hopByHop(name)) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace tesk::egress
