// The request head a guest program sends to the egress proxy: "CONNECT
// host:port" for a tunnel (HTTPS and anything else over TCP), or a plain-HTTP
// request with an absolute http:// URL. Pure functions, no system access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/egress/allowlist.h"

namespace tesk::egress {

// Limits on what the proxy reads before it answers.
inline constexpr size_t kMaxHead = size_t{32} * 1024;
inline constexpr size_t kMaxLine = size_t{8} * 1024;
inline constexpr size_t kMaxHeaders = 100;

struct Request {
  bool Connect = false;
  std::string Method;
  Authority Target;
  std::string Path;     // origin-form ("/x?y") of a plain-HTTP request
  std::string Version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Why a head was refused: the HTTP status to answer with and a one-line
// reason.
struct Refusal {
  int Status = 400;
  std::string Reason;
};

// The length of the head in `data` up to and including the empty line that
// ends it (CRLF or a bare LF), or nothing while it is incomplete.
std::optional<size_t> HeadLength(std::string_view data);

// Parses a complete head as HeadLength delimits it.
std::expected<Request, Refusal> ParseRequest(std::string_view head);

// The head forwarded to the origin server for a plain-HTTP request: the
// request line in origin form, the headers without the hop-by-hop and proxy
// ones, Host set to the target, and "Connection: close", so that each
// connection carries one request (and one log line).
std::string OriginHead(const Request& req);

}  // namespace tesk::egress
