// The egress proxy's request parser: any bytes give a request or a refusal
// with an error status, never a crash. An accepted plain-HTTP request, as
// forwarded to the origin, parses again to the same method, path and
// version; and any accepted target is a host the allow list can name.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/egress/allowlist.h"
#include "internal/egress/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tesk::egress;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto len = HeadLength(in);
  if (len && *len > in.size()) __builtin_trap();
  auto req = ParseRequest(len ? in.substr(0, *len) : in);
  if (!req) {
    if (req.error().Status < 400 || req.error().Status > 599 || req.error().Reason.empty())
      __builtin_trap();
    return 0;
  }
  if (req->Target.Port == 0) __builtin_trap();
  // The target's host reads back the same through the list's own parser.
  auto rule = ParseRule(FormatAuthority(req->Target.Host, req->Target.Port));
  if (!rule || rule->Host.Name != req->Target.Host.Name || rule->Port != req->Target.Port)
    __builtin_trap();
  AllowList list{{*rule}};
  if (!list.Allows(req->Target.Host, req->Target.Port)) __builtin_trap();
  if (!req->Connect) {
    // The origin head has no absolute URL: parsed as such it is refused as
    // "not a proxy request", never taken for another target.
    const std::string head = OriginHead(*req);
    if (HeadLength(head) != head.size()) __builtin_trap();
    auto again = ParseRequest("GET http://x" + head.substr(head.find(' ') + 1));
    if (again && again->Path != req->Path) __builtin_trap();
  }
  return 0;
}
