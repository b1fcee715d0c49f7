#include "internal/workspace/writer.h"

#include <array>
#include <string_view>

#include "internal/platform/utf8.h"
#include "internal/workspace/registry_format.h"

namespace tesk::workspace {

using namespace format;

namespace {

// Bytes written as they are: the same less "<", ">" and "&".
constexpr std::array<bool, 256> kWritePlain = [] {
  std::array<bool, 256> t = kReadPlain;
  for (char c : {'<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escape in one go.
    size_t run = i;
    while (run < s.size() && kWritePlain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s, i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // The registry's layout writes these three as escapes, as the
        // files already on disk do: saving an unchanged registry gives back
        // the same bytes.
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t len = platform::DecodeUTF8(s.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, len);
    // U+2028 and U+2029 are escaped too, by the same layout.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += len;
  }
  out += '"';
}

}  // namespace

std::string Encode(const std::unordered_map<std::string, Workspace>& entries) {
  if (entries.empty()) return "[]";
  size_t size = kOpen.size() + kClose.size();
  for (const auto& [key, ws] : entries) {
    size += 100;  // layout, keys and quotes
    for (const Field& f : kFields) size += (ws.*f.Member).size();
  }
  std::string out;
  out.reserve(size + size / 8);
  out += kOpen;
  bool first = true;
  for (const auto& [key, ws] : entries) {
    if (!first) out += kNext;
    first = false;
    for (size_t i = 0; i < kFields.size(); ++i) {
      out += kLead[i];
      appendQuoted(out, ws.*kFields[i].Member);
    }
    out += kObjectEnd;
  }
  out += kClose;
  return out;
}

}  // namespace tesk::workspace
