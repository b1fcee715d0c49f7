#include "internal/config/config.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "internal/config/toml_ascii.h"
#include "internal/egress/allowlist.h"
#include "internal/egress/proxy.h"
#include "internal/platform/files.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"

namespace tesk::config {
namespace {

using platform::Result;

const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

constexpr double kMaxTimeoutSeconds = 86400;

bool validAccel(std::string_view v) { return v == "kvm" || v == "tcg"; }

std::unexpected<platform::Error> badAccel(std::string_view key, std::string_view value) {
  return platform::Fail(fmt::format("{} must be \"kvm\" or \"tcg\", not \"{}\"", key, value));
}

// "P" (the same port on both sides) or "H:G".
Result<Forward> parseForward(std::string_view text) {
  size_t colon = text.find(':');
  auto host = egress::ParsePort(text.substr(0, colon));
  if (!host) return std::unexpected(host.error());
  if (colon == std::string_view::npos) return Forward{*host, *host};
  auto guest = egress::ParsePort(text.substr(colon + 1));
  if (!guest) return std::unexpected(guest.error());
  return Forward{*host, *guest};
}

struct Entry {
  std::string_view name;  // as written in the file
  const toml::node* node = nullptr;
};

// The member `name` of `t`, spelled exactly or, failing that, without regard
// to letter case. Of several case-insensitive matches the last one in the
// document counts.
Entry findKey(const toml::table& t, std::string_view name) {
  if (auto it = t.find(name); it != t.end()) return {it->first.str(), &it->second};
  Entry best;
  toml::source_position bestAt{};
  for (const auto& [k, v] : t) {
    if (!platform::EqualFoldKey(k.str(), name)) continue;
    if (best.node == nullptr || !(k.source().begin < bestAt)) {
      best = {k.str(), &v};
      bestAt = k.source().begin;
    }
  }
  return best;
}

// "a" or "b", or "a", "b" or "c": the quoted values of a choice.
std::string alternatives(std::initializer_list<std::string_view> values) {
  std::string out;
  size_t i = 0;
  for (std::string_view v : values) {
    if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
    out += fmt::format("\"{}\"", v);
    ++i;
  }
  return out;
}

// The `vm` table of a settings document and the readers of its settings.
// Each error names the table and the key as the file spells them.
struct VMTable {
  std::string_view name;
  const toml::table& keys;
  // Every key a setting has looked for, in the order of the lookups.
  mutable std::vector<std::string_view> known;

  Entry find(std::string_view key) const {
    known.push_back(key);
    return findKey(keys, key);
  }

  // One warning for each key of the table that no lookup matched.
  void warnUnknown(std::vector<std::string>& warnings) const {
    for (const auto& [k, v] : keys) {
      bool matched = false;
      for (std::string_view n : known) matched = matched || platform::EqualFoldKey(k.str(), n);
      if (matched) continue;
      std::string line =
          fmt::format("unknown key {} in the {} table is ignored", platform::Quote(k.str()), name);
      if (std::string near = NearestKey(k.str(), known); !near.empty()) {
        line += fmt::format(" (did you mean {}?)", platform::Quote(near));
      }
      warnings.push_back(std::move(line));
    }
  }

  std::unexpected<platform::Error> fail(const Entry& e, std::string_view what) const {
    return platform::Fail(fmt::format("{}.{} {}", name, e.name, what));
  }
  std::unexpected<platform::Error> wrongType(const Entry& e, const char* want) const {
    return fail(e, fmt::format("must be {}, not {}", want, typeName(e.node->type())));
  }
  std::unexpected<platform::Error> badItem(const Entry& e, const std::string& item,
                                           const platform::Error& why) const {
    return platform::Fail(fmt::format("{}.{}: \"{}\": {}", name, e.name, item, why.Message));
  }

  // A string setting; one with a NUL in it is refused, as a program
  // argument, path or password would silently end at that character.
  Result<std::string> text(const Entry& e) const {
    const auto* s = e.node->as_string();
    if (s == nullptr) return wrongType(e, "a string");
    if (s->get().find('\0') != std::string::npos) {
      return fail(e, "must not contain a NUL character (\\u0000)");
    }
    return s->get();
  }

  // A string that must be one of `allowed`.
  Result<std::string> choice(const Entry& e,
                             std::initializer_list<std::string_view> allowed) const {
    const auto* s = e.node->as_string();
    if (s == nullptr) return wrongType(e, "a string");
    for (std::string_view a : allowed) {
      if (s->get() == a) return s->get();
    }
    return fail(e, fmt::format("must be {}, not \"{}\"", alternatives(allowed), s->get()));
  }

  Result<bool> boolean(const Entry& e) const {
    const auto* b = e.node->as_boolean();
    if (b == nullptr) return wrongType(e, "a boolean");
    return b->get();
  }

  Result<int64_t> integer(const Entry& e) const {
    const auto* n = e.node->as_integer();
    if (n == nullptr) return wrongType(e, "an integer");
    return n->get();
  }

  // An array of strings; integers are taken as their decimal text where
  // `numbers` allows them (port numbers).
  Result<std::vector<std::string>> stringList(const Entry& e, bool numbers) const {
    const auto* a = e.node->as_array();
    if (a == nullptr) return wrongType(e, "an array of strings");
    std::vector<std::string> out;
    for (const auto& item : *a) {
      if (const auto* s = item.as_string()) {
        out.push_back(s->get());
      } else if (const auto* n = item.as_integer(); n != nullptr && numbers) {
        out.push_back(std::to_string(n->get()));
      } else {
        return fail(e, fmt::format("must be an array of strings, not one holding {}",
                                   typeName(item.type())));
      }
    }
    return out;
  }

  // An array of strings each of which `parse` accepts.
  template <typename Parse>
  Result<std::vector<std::string>> checkedList(const Entry& e, Parse parse) const {
    std::vector<std::string> items = TESK_TRY(stringList(e, false));
    for (const auto& item : items) {
      if (auto r = parse(item); !r) return badItem(e, item, r.error());
    }
    return items;
  }

  // Port forwards, "P" or "H:G" (or a bare port number), no host port twice.
  Result<std::vector<Forward>> forwards(const Entry& e) const {
    std::vector<std::string> items = TESK_TRY(stringList(e, true));
    std::vector<Forward> out;
    for (const auto& item : items) {
      auto f = parseForward(item);
      if (!f) return badItem(e, item, f.error());
      for (const Forward& other : out) {
        if (other.Host == f->Host) {
          return platform::Fail(
              fmt::format("{}.{}: host port {} is forwarded twice", name, e.name, f->Host));
        }
      }
      out.push_back(*f);
    }
    return out;
  }

  // A number of seconds, whole milliseconds from 1 ms to a day.
  Result<std::chrono::milliseconds> seconds(const Entry& e) const {
    std::optional<double> value;
    if (const auto* n = e.node->as_integer()) value = static_cast<double>(n->get());
    if (const auto* f = e.node->as_floating_point()) value = f->get();
    if (!value) return wrongType(e, "a number of seconds");
    // NaN fails both comparisons.
    if (!(*value >= 0.001 && *value <= kMaxTimeoutSeconds)) {
      return fail(e, fmt::format("must be between 0.001 and {} seconds, not {}", kMaxTimeoutSeconds,
                                 *value));
    }
    return std::chrono::milliseconds(std::llround(*value * 1000));
  }
};

// Applies the `vm` table of a settings document to `vm`, key by key in a
// fixed order; the first bad setting is the error. Keys that no setting
// reads add a line to `warnings`; `asked`, when given, gets every key looked
// up.
Result<> decode(const toml::table& doc, VMConfig& vm, std::vector<std::string>& warnings,
                std::vector<std::string>* asked = nullptr) {
  Entry table = findKey(doc, "vm");
  if (table.node == nullptr) return {};
  const toml::table* t = table.node->as_table();
  if (t == nullptr) {
    return platform::Fail(
        fmt::format("{} must be a table, not {}", table.name, typeName(table.node->type())));
  }
  const VMTable vt{table.name, *t};
  if (Entry e = vt.find("memory"); e.node) vm.Memory = TESK_TRY(vt.text(e));
  if (Entry e = vt.find("cpus"); e.node) vm.CPUs = TESK_TRY(vt.integer(e));
  if (Entry e = vt.find("ssh_password"); e.node) vm.SSHPassword = TESK_TRY(vt.text(e));
  if (Entry e = vt.find("accel"); e.node) {
    std::string accel = TESK_TRY(vt.text(e));
    if (!validAccel(accel)) return badAccel(fmt::format("{}.{}", vt.name, e.name), accel);
    vm.Accel = std::move(accel);
  }
  if (Entry e = vt.find("login"); e.node) vm.Login = TESK_TRY(vt.choice(e, {"password", "key"}));
  if (Entry e = vt.find("share"); e.node) vm.Share = TESK_TRY(vt.choice(e, {"9p", "virtiofs"}));
  if (Entry e = vt.find("workspace"); e.node)
    vm.Workspace = TESK_TRY(vt.choice(e, {"shared", "copy"}));
  if (Entry e = vt.find("virtiofsd"); e.node) vm.Virtiofsd = TESK_TRY(vt.text(e));
  if (Entry e = vt.find("new_directories"); e.node) {
    vm.NewDirectories = TESK_TRY(vt.choice(e, {"refuse", "restart"}));
  }
  if (Entry e = vt.find("ssh_multiplex"); e.node) vm.SSHMultiplex = TESK_TRY(vt.boolean(e));
  if (Entry e = vt.find("network"); e.node) {
    vm.Network = TESK_TRY(vt.choice(e, {"open", "none", "allowlist"}));
    vm.NetworkSet = true;
  }
  if (Entry e = vt.find("allow"); e.node) vm.Allow = TESK_TRY(vt.checkedList(e, egress::ParseRule));
  if (Entry e = vt.find("egress_resolve"); e.node) {
    vm.EgressResolve = TESK_TRY(vt.checkedList(e, egress::ParseOverride));
  }
  if (Entry e = vt.find("forward"); e.node) vm.Forwards = TESK_TRY(vt.forwards(e));
  if (Entry e = vt.find("memory_reclaim"); e.node) vm.MemoryReclaim = TESK_TRY(vt.boolean(e));
  if (Entry e = vt.find("discard"); e.node) vm.Discard = TESK_TRY(vt.boolean(e));
  if (Entry e = vt.find("boot_timeout"); e.node) vm.ReadinessTimeout = TESK_TRY(vt.seconds(e));
  if (Entry e = vt.find("stop_timeout"); e.node) vm.StopTimeout = TESK_TRY(vt.seconds(e));
  if (Entry e = vt.find("sync_timeout"); e.node) vm.FlushLimit = TESK_TRY(vt.seconds(e));
  if (Entry e = vt.find("login_retry_pause"); e.node) vm.LoginRetryPause = TESK_TRY(vt.seconds(e));
  vt.warnUnknown(warnings);
  if (asked != nullptr) asked->assign(vt.known.begin(), vt.known.end());
  return {};
}

Result<> readFile(const std::string& path, VMConfig& vm, std::vector<std::string>& warnings) {
  auto data = platform::ReadFile(path);
  if (!data) return std::unexpected(std::move(data.error()));
  auto ascii = TESK_TRY(ToASCII(*data));
  toml::table doc;
  try {
    doc = toml::parse(ascii, path);
  } catch (const toml::parse_error& e) {
    return platform::Fail(fmt::format("{} (line {}, column {})", e.description(),
                                      e.source().begin.line, e.source().begin.column));
  }
  return decode(doc, vm, warnings);
}

}  // namespace

std::vector<std::string> Keys() {
  // Every reader looks its key up whatever the table holds, so reading an
  // empty table asks for each key once.
  const toml::table doc{{"vm", toml::table{}}};
  VMConfig unused;
  std::vector<std::string> warnings;
  std::vector<std::string> keys;
  (void)decode(doc, unused, warnings, &keys);
  return keys;
}

std::string NearestKey(std::string_view key, const std::vector<std::string_view>& known) {
  std::string_view best;
  size_t bestDistance = 3;
  for (std::string_view k : known) {
    size_t d = platform::EditDistance(key, k);
    if (d < bestDistance && 2 * d < key.size()) {
      best = k;
      bestDistance = d;
    }
  }
  return std::string(best);
}

Result<Config> Load(const std::string& configFile) {
  Config cfg;
  // The file is optional: when its status cannot be had, for whatever
  // reason, the defaults stand.
  if (platform::Stat(configFile)) {
    std::vector<std::string> warnings;
    if (auto r = readFile(configFile, cfg.VM, warnings); !r) {
      return platform::Fail(
          fmt::format("failed to parse config file {}: {}", configFile, r.error().Message));
    }
    for (const auto& w : warnings) cfg.Warnings.push_back(fmt::format("{}: {}", configFile, w));
  }
  if (std::string mem = platform::GetEnv("TESK_MEMORY"); !mem.empty()) cfg.VM.Memory = mem;
  if (std::string cpus = platform::GetEnv("TESK_CPUS"); !cpus.empty()) {
    auto n = platform::ParseInt64(cpus);
    if (!n) return platform::Wrap("TESK_CPUS must be a valid integer", n.error());
    cfg.VM.CPUs = *n;
  }
  if (std::string accel = platform::GetEnv("TESK_ACCEL"); !accel.empty()) {
    if (!validAccel(accel)) return badAccel("TESK_ACCEL", accel);
    cfg.VM.Accel = accel;
  }
  return cfg;
}

}  // namespace tesk::config
