#include "internal/workspace/json_reader.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/strings.h"
#include "internal/workspace/registry_format.h"

namespace tesk::workspace {
namespace {

using format::kFields;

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
    object_ = Workspace{};
    return true;
  }
  bool key(json::string_t& k) {
    if (skip_ > 0) return true;
    current_ = -1;
    ignoreValue_ = true;
    // A name is one of the four spelled exactly or, failing that, without
    // regard to case. However it matched, a later member for the same field
    // replaces an earlier one.
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (k == kFields[i].Key) current_ = static_cast<int>(i);
    }
    if (current_ < 0) {
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (platform::EqualFoldKey(k, kFields[i].Key)) current_ = static_cast<int>(i);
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
    store(std::move(object_));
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
    object_.*kFields[static_cast<size_t>(current_)].Member = std::move(value);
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
        error = fmt::format("member {} of element {} is {}, not a string or null",
                            platform::Quote(currentKey_), element_, what);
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
  std::string currentKey_;
  Workspace object_;  // the object being read
};

}  // namespace

platform::Result<> ReadGeneral(std::string_view text,
                               std::unordered_map<std::string, Workspace>& out) {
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

}  // namespace tesk::workspace
