#include "internal/workspace/layout_reader.h"

#include <cstring>

#include "internal/platform/utf8.h"
#include "internal/workspace/registry_format.h"

namespace tesk::workspace {

using namespace format;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A reader for exactly the text that Save writes, far faster than the
// general JSON reader, which keeps `status` and `run` fast with large
// registries. It gives up on anything outside that layout (other spacing or
// member order, null, surrogate escapes, invalid bytes); its caller then
// drops what it read and the general reader decides.
class LayoutReader {
 public:
  explicit LayoutReader(std::string_view text) : s_(text) {}

  // Entries go into `out` in file order, a later one replacing an earlier
  // one with the same host path.
  bool read(std::unordered_map<std::string, Workspace>& out) {
    if (eat("[]")) return atEnd();
    if (!eat(kOpen)) return false;
    out.reserve(s_.size() / 128);
    for (;;) {
      Workspace ws;
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (!eat(kLead[i]) || !string(ws.*kFields[i].Member)) return false;
      }
      if (!eat(kObjectEnd)) return false;
      std::string key = ws.HostPath;
      out.insert_or_assign(std::move(key), std::move(ws));
      if (eat(kNext)) continue;
      if (!eat(kClose)) return false;
      return atEnd();
    }
  }

 private:
  bool eat(std::string_view lit) {
    if (s_.size() - pos_ < lit.size() ||
        std::memcmp(s_.data() + pos_, lit.data(), lit.size()) != 0) {
      return false;
    }
    pos_ += lit.size();
    return true;
  }

  // Only JSON white space may follow the array.
  bool atEnd() const {
    for (size_t i = pos_; i < s_.size(); ++i) {
      char c = s_[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
  }

  bool string(std::string& out) {
    if (!eat("\"")) return false;
    for (;;) {
      // Copy the plain run up to the next quote, backslash or special byte.
      size_t start = pos_;
      while (pos_ < s_.size() && kReadPlain[static_cast<unsigned char>(s_[pos_])]) ++pos_;
      out.append(s_, start, pos_ - start);
      if (pos_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t len = platform::DecodeUTF8(s_.substr(pos_));
        if (len == 0) return false;
        out.append(s_, pos_, len);
        pos_ += len;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return false;
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          unsigned cp = 0;
          for (int i = 0; i < 4; ++i) {
            int v = hexValue(s_[pos_ + static_cast<size_t>(i)]);
            if (v < 0) return false;
            cp = cp * 16 + static_cast<unsigned>(v);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          pos_ += 4;
          platform::AppendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

bool ReadLayout(std::string_view text, std::unordered_map<std::string, Workspace>& out) {
  std::unordered_map<std::string, Workspace> read;
  if (!LayoutReader(text).read(read)) return false;
  if (out.empty()) {
    out = std::move(read);
  } else {
    for (auto& [key, ws] : read) out.insert_or_assign(key, std::move(ws));
  }
  return true;
}

}  // namespace tesk::workspace
