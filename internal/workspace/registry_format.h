// The registry file's fixed layout, shared by its writer and its fast
// reader: the four members in file order and the text around the values.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/workspace/registry.h"

namespace tesk::workspace::format {

// The four members of a workspace object, in file order.
struct Field {
  std::string_view Key;
  std::string Workspace::*Member;
};
constexpr std::array<Field, 4> kFields = {{
    {"host_path", &Workspace::HostPath},
    {"hash", &Workspace::Hash},
    {"mount_tag", &Workspace::MountTag},
    {"guest_path", &Workspace::GuestPath},
}};

// The fixed text of the file layout around the values: the opening, the
// text before each member's value, the end of an object, the separator
// between objects and the closing.
constexpr std::string_view kOpen = "[\n";
constexpr std::array<std::string_view, 4> kLead = {
    "  {\n    \"host_path\": ",
    ",\n    \"hash\": ",
    ",\n    \"mount_tag\": ",
    ",\n    \"guest_path\": ",
};
constexpr std::string_view kObjectEnd = "\n  }";
constexpr std::string_view kNext = ",\n";
constexpr std::string_view kClose = "\n]";

// Bytes that stand for themselves inside a string as read: printable ASCII
// other than the quote and the backslash.
constexpr std::array<bool, 256> kReadPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

}  // namespace tesk::workspace::format
