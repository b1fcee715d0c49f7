#include "internal/workspace/registry.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/config/paths.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"

namespace tesk::workspace {
namespace {

using platform::Result;

// The four members of a workspace object, in file order.
struct Field {
  std::string_view key;
  std::string Workspace::*member;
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

// Bytes written as they are: the same less "<", ">" and "&".
constexpr std::array<bool, 256> kWritePlain = [] {
  std::array<bool, 256> t = kReadPlain;
  for (char c : {'<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Reads a registry text event by event, so that duplicated members are
// decided by their order in the document. Elements go into `out` as each
// object closes; a later element with the same host path replaces an earlier
// one. Any value of a shape the registry does not have stops the parse with
// `error` set.
class Reader {
 public:
  using json = nlohmann::json;

  explicit Reader(std::unordered_map<std::string, Workspace>& out) : out_(out) {}

  std::string error;

  bool null() {
    if (skip_ > 0 || ignoreValue_) return ignored();
    switch (level_) {
      case Level::kTop:
        level_ = Level::kDone;
        return true;
      case Level::kArray:
        ++element_;
        store(Workspace{});
        return true;
      case Level::kObject:
        return memberValue("");
      case Level::kDone:
        break;
    }
    return wrong("null");
  }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("a number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("a number"); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("a number"); }
  bool binary(json::binary_t&) { return scalar("binary data"); }
  bool string(json::string_t& s) {
    if (skip_ > 0 || ignoreValue_) return ignored();
    if (level_ == Level::kObject) return memberValue(std::move(s));
    return wrong("a string");
  }

  bool start_object(std::size_t) {
    if (skip_ > 0 || ignoreValue_) return enterIgnored();
    if (level_ != Level::kArray) return wrong("an object");
    ++element_;
    level_ = Level::kObject;
    for (auto& f : found_) f = {};
    return true;
  }
  bool key(json::string_t& k) {
    if (skip_ > 0) return true;
    current_ = -1;
    ignoreValue_ = true;
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (k == kFields[i].key) {
        current_ = static_cast<int>(i);
        exact_ = true;
      }
    }
    if (current_ < 0) {
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (platform::EqualFoldKey(k, kFields[i].key)) {
          current_ = static_cast<int>(i);
          exact_ = false;
        }
      }
    }
    if (current_ >= 0) {
      ignoreValue_ = false;
      currentKey_ = std::move(k);
    }
    return true;
  }
  bool end_object() {
    if (skip_ > 0) return leaveIgnored();
    Workspace ws;
    for (size_t i = 0; i < kFields.size(); ++i) {
      // A member spelled exactly counts; one matched without regard to case
      // counts only when the object has no exact one.
      Found& f = found_[i];
      if (f.exact) {
        ws.*kFields[i].member = std::move(*f.exact);
      } else if (f.folded) {
        ws.*kFields[i].member = std::move(*f.folded);
      }
    }
    store(std::move(ws));
    level_ = Level::kArray;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0 || ignoreValue_) return enterIgnored();
    if (level_ != Level::kTop) return wrong("an array");
    level_ = Level::kArray;
    return true;
  }
  bool end_array() {
    if (skip_ > 0) return leaveIgnored();
    level_ = Level::kDone;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  enum class Level { kTop, kArray, kObject, kDone };
  struct Found {
    std::optional<std::string> exact;
    std::optional<std::string> folded;
  };

  // Values of members with other names are skipped whatever their shape.
  bool ignored() {
    ignoreValue_ = false;
    return true;
  }
  bool enterIgnored() {
    ignoreValue_ = false;
    ++skip_;
    return true;
  }
  bool leaveIgnored() {
    --skip_;
    return true;
  }

  bool scalar(const char* what) {
    if (skip_ > 0 || ignoreValue_) return ignored();
    return wrong(what);
  }

  bool memberValue(std::string value) {
    Found& f = found_[static_cast<size_t>(current_)];
    (exact_ ? f.exact : f.folded) = std::move(value);
    return true;
  }

  bool wrong(std::string_view what) {
    switch (level_) {
      case Level::kTop:
        error = fmt::format("the registry is {}, not an array", what);
        break;
      case Level::kArray:
        error = fmt::format("element {} is {}, not an object or null", element_ + 1, what);
        break;
      case Level::kObject:
        error = fmt::format("member {} of element {} is {}, not a string or null", platform::Quote(currentKey_),
                            element_, what);
        break;
      case Level::kDone:
        error = "unexpected value after the array";
        break;
    }
    return false;
  }

  void store(Workspace ws) {
    std::string key = ws.HostPath;
    out_.insert_or_assign(std::move(key), std::move(ws));
  }

  std::unordered_map<std::string, Workspace>& out_;
  Level level_ = Level::kTop;
  int element_ = 0;  // elements of the array begun so far
  int skip_ = 0;     // nesting depth inside an ignored member's value
  bool ignoreValue_ = false;
  int current_ = -1;
  bool exact_ = false;
  std::string currentKey_;
  std::array<Found, kFields.size()> found_;
};

// Length of the valid UTF-8 sequence at the start of `s`, 0 if it is not one
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF,
// or cut short).
size_t utf8Length(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return len;
}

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
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Kept out of the text so that it can be embedded in HTML safely.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t len = utf8Length(s.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, len);
    // U+2028 and U+2029 end lines in JavaScript.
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

// The text of the entries in the fixed layout, in the map's order.
std::string encode(const std::unordered_map<std::string, Workspace>& entries) {
  if (entries.empty()) return "[]";
  size_t size = kOpen.size() + kClose.size();
  for (const auto& [key, ws] : entries) {
    size += 100;  // layout, keys and quotes
    for (const Field& f : kFields) size += (ws.*f.member).size();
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
      appendQuoted(out, ws.*kFields[i].member);
    }
    out += kObjectEnd;
  }
  out += kClose;
  return out;
}


// Appends the UTF-8 form of code point `cp` (not a surrogate, at most
// U+FFFF: what one \u escape can name on its own).
void appendUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A reader for exactly the text that Save writes. The general JSON reader
// takes about 20 ms for a registry of 10,000 entries; this one a small part
// of that, which keeps `status` and `run` fast with large registries. It
// gives up on anything outside that layout (other spacing or member order,
// null, surrogate escapes, invalid bytes); its caller then drops what it
// read and the general reader decides.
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
        if (!eat(kLead[i]) || !string(ws.*kFields[i].member)) return false;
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
    if (s_.size() - pos_ < lit.size() || std::memcmp(s_.data() + pos_, lit.data(), lit.size()) != 0) {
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
        size_t len = utf8Length(s_.substr(pos_));
        if (len == 0) return false;
        out.append(s_, pos_, len);
        pos_ += len;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return false;
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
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
          appendUTF8(out, cp);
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

Registry NewRegistry(const std::string& filePath) {
  Registry r;
  r.filePath_ = filePath;
  return r;
}

std::string Hash(const std::string& path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(path.data(), path.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 4) {
    // SHA-256 over a memory buffer fails only when libcrypto itself is
    // broken; a made-up hash would silently give a wrong share.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

bool readLayout(std::string_view text, std::unordered_map<std::string, Workspace>& out) {
  std::unordered_map<std::string, Workspace> read;
  if (!LayoutReader(text).read(read)) return false;
  if (out.empty()) {
    out = std::move(read);
  } else {
    for (auto& [key, ws] : read) out.insert_or_assign(key, std::move(ws));
  }
  return true;
}

Result<> readGeneral(std::string_view text, std::unordered_map<std::string, Workspace>& out) {
  Reader reader(out);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const nlohmann::json::exception& e) {
    reader.error = e.what();
  }
  if (!ok) {
    if (reader.error.empty()) reader.error = "malformed registry";
    return platform::Fail(reader.error);
  }
  return {};
}

Result<Registry> Load(const std::string& filePath) {
  Registry reg = NewRegistry(filePath);
  // Only a missing file means "no registry yet"; any other failure of the
  // query shows up when the file is read.
  if (auto st = platform::Stat(filePath); !st && platform::IsNotFound(st.error())) return reg;
  auto data = platform::ReadFile(filePath);
  if (!data) return platform::Wrap("failed to read workspaces file", data.error());
  if (data->empty()) return reg;

  // What Save wrote is read by the fast reader; anything else, and every
  // error, goes through the general one.
  if (readLayout(*data, reg.workspaces_)) return reg;
  if (auto r = readGeneral(*data, reg.workspaces_); !r) {
    return platform::Wrap("failed to parse workspaces JSON", r.error());
  }
  return reg;
}

Result<Workspace> Registry::Register(const std::string& hostPath) {
  std::string abs;
  if (hostPath.starts_with('/')) {
    abs = platform::CleanPath(hostPath);
  } else {
    auto cwd = platform::Getcwd();
    if (!cwd) return platform::Wrap("failed to resolve absolute path", cwd.error());
    abs = platform::JoinPath(*cwd, hostPath);
  }
  if (auto it = workspaces_.find(abs); it != workspaces_.end()) return it->second;
  std::string hash = Hash(abs);
  Workspace ws{
      .HostPath = abs,
      .Hash = hash,
      .MountTag = "ws_" + hash,
      .GuestPath = "/workspace/" + hash,
  };
  workspaces_.emplace(std::move(abs), ws);
  return ws;
}

std::vector<Workspace> Registry::List() const {
  std::vector<Workspace> list;
  list.reserve(workspaces_.size());
  for (const auto& [key, ws] : workspaces_) list.push_back(ws);
  return list;
}

Result<> Registry::Save() const {
  if (auto r = platform::MakeDirs(platform::DirName(filePath_), 0755); !r) {
    return platform::Wrap("failed to create directory", r.error());
  }
  // Written through a temporary file and a rename, so that a reader or a
  // crash never sees half a registry and a failure keeps the old file.
  if (auto r = platform::WriteFileAtomic(filePath_, encode(workspaces_), 0644); !r) {
    return platform::Wrap("failed to write workspaces file", r.error());
  }
  return {};
}

Result<platform::FileLock> LockRegistry() {
  if (auto r = platform::MakeDirs(config::StateDir, 0755); !r) {
    return platform::Wrap("failed to create directory", r.error());
  }
  auto lock = platform::FileLock::Acquire(config::RegistryLock);
  if (!lock) return platform::Wrap("failed to lock workspaces file", lock.error());
  return lock;
}

}  // namespace tesk::workspace
