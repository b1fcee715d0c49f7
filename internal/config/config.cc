#include "internal/config/config.h"

#include <optional>
#include <string_view>
#include <utility>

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

bool validLogin(std::string_view v) { return v == "password" || v == "key"; }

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

// Applies the `vm` table of a settings document to `vm`; the error names
// the offending key.
Result<> decode(const toml::table& doc, VMConfig& vm) {
  Entry table = findKey(doc, "vm");
  if (table.node == nullptr) return {};
  const toml::table* t = table.node->as_table();
  if (t == nullptr) {
    return platform::Fail(
        fmt::format("{} must be a table, not {}", table.name, typeName(table.node->type())));
  }
  auto wrongType = [&](const Entry& e, const char* want) {
    return platform::Fail(fmt::format("{}.{} must be {}, not {}", table.name, e.name, want,
                                      typeName(e.node->type())));
  };
  // A string setting; one with a NUL in it is refused, as a program
  // argument or password would silently end at that character.
  auto text = [&](const Entry& e) -> Result<std::string> {
    const auto* s = e.node->as_string();
    if (s == nullptr) return wrongType(e, "a string");
    if (s->get().find('\0') != std::string::npos) {
      return platform::Fail(
          fmt::format("{}.{} must not contain a NUL character (\\u0000)", table.name, e.name));
    }
    return s->get();
  };
  if (Entry e = findKey(*t, "memory"); e.node != nullptr) vm.Memory = TESK_TRY(text(e));
  if (Entry e = findKey(*t, "cpus"); e.node != nullptr) {
    const auto* n = e.node->as_integer();
    if (n == nullptr) return wrongType(e, "an integer");
    vm.CPUs = n->get();
  }
  if (Entry e = findKey(*t, "ssh_password"); e.node != nullptr) vm.SSHPassword = TESK_TRY(text(e));
  if (Entry e = findKey(*t, "accel"); e.node != nullptr) {
    std::string accel = TESK_TRY(text(e));
    if (!validAccel(accel)) return badAccel(fmt::format("{}.{}", table.name, e.name), accel);
    vm.Accel = std::move(accel);
  }
  if (Entry e = findKey(*t, "login"); e.node != nullptr) {
    const auto* s = e.node->as_string();
    if (s == nullptr) return wrongType(e, "a string");
    if (!validLogin(s->get())) {
      return platform::Fail(fmt::format("{}.{} must be \"password\" or \"key\", not \"{}\"",
                                        table.name, e.name, s->get()));
    }
    vm.Login = s->get();
  }
  if (Entry e = findKey(*t, "share"); e.node != nullptr) {
    const auto* s = e.node->as_string();
    if (s == nullptr) return wrongType(e, "a string");
    if (s->get() != "9p" && s->get() != "virtiofs") {
      return platform::Fail(fmt::format("{}.{} must be \"9p\" or \"virtiofs\", not \"{}\"",
                                        table.name, e.name, s->get()));
    }
    vm.Share = s->get();
  }
  if (Entry e = findKey(*t, "virtiofsd"); e.node != nullptr) {
    const auto* s = e.node->as_string();
    if (s == nullptr) return wrongType(e, "a string");
    vm.Virtiofsd = s->get();
  }
  if (Entry e = findKey(*t, "ssh_multiplex"); e.node != nullptr) {
    const auto* b = e.node->as_boolean();
    if (b == nullptr) return wrongType(e, "a boolean");
    vm.SSHMultiplex = b->get();
  }
  // An array of strings; integers are taken as their decimal text where
  // `numbers` allows them (port numbers).
  auto stringList = [&](const Entry& e, bool numbers) -> Result<std::vector<std::string>> {
    const auto* a = e.node->as_array();
    if (a == nullptr) return wrongType(e, "an array of strings");
    std::vector<std::string> out;
    for (const auto& item : *a) {
      if (const auto* s = item.as_string()) {
        out.push_back(s->get());
      } else if (const auto* n = item.as_integer(); n != nullptr && numbers) {
        out.push_back(std::to_string(n->get()));
      } else {
        return platform::Fail(fmt::format("{}.{} must be an array of strings, not one holding {}",
                                          table.name, e.name, typeName(item.type())));
      }
    }
    return out;
  };
  auto badEntry = [&](const Entry& e, const std::string& item, const platform::Error& why) {
    return platform::Fail(fmt::format("{}.{}: \"{}\": {}", table.name, e.name, item, why.Message));
  };
  if (Entry e = findKey(*t, "network"); e.node != nullptr) {
    const auto* s = e.node->as_string();
    if (s == nullptr) return wrongType(e, "a string");
    if (s->get() != "open" && s->get() != "none" && s->get() != "allowlist") {
      return platform::Fail(
          fmt::format("{}.{} must be \"open\", \"none\" or \"allowlist\", not \"{}\"", table.name,
                      e.name, s->get()));
    }
    vm.Network = s->get();
    vm.NetworkSet = true;
  }
  if (Entry e = findKey(*t, "allow"); e.node != nullptr) {
    vm.Allow = TESK_TRY(stringList(e, false));
    for (const auto& item : vm.Allow) {
      if (auto r = egress::ParseRule(item); !r) return badEntry(e, item, r.error());
    }
  }
  if (Entry e = findKey(*t, "egress_resolve"); e.node != nullptr) {
    vm.EgressResolve = TESK_TRY(stringList(e, false));
    for (const auto& item : vm.EgressResolve) {
      if (auto r = egress::ParseOverride(item); !r) return badEntry(e, item, r.error());
    }
  }
  if (Entry e = findKey(*t, "forward"); e.node != nullptr) {
    std::vector<std::string> items = TESK_TRY(stringList(e, true));
    vm.Forwards.clear();
    for (const auto& item : items) {
      auto f = parseForward(item);
      if (!f) return badEntry(e, item, f.error());
      for (const Forward& other : vm.Forwards) {
        if (other.Host == f->Host) {
          return platform::Fail(
              fmt::format("{}.{}: host port {} is forwarded twice", table.name, e.name, f->Host));
        }
      }
      vm.Forwards.push_back(*f);
    }
  }
  for (auto [key, field] :
       {std::pair{"memory_reclaim", &vm.MemoryReclaim}, std::pair{"discard", &vm.Discard}}) {
    Entry e = findKey(*t, key);
    if (e.node == nullptr) continue;
    const auto* b = e.node->as_boolean();
    if (b == nullptr) return wrongType(e, "a boolean");
    *field = b->get();
  }
  for (auto [key, field] :
       {std::pair{"boot_timeout", &vm.ReadinessTimeout}, std::pair{"stop_timeout", &vm.StopTimeout},
        std::pair{"sync_timeout", &vm.FlushLimit}}) {
    Entry e = findKey(*t, key);
    if (e.node == nullptr) continue;
    std::optional<double> seconds;
    if (const auto* n = e.node->as_integer()) seconds = static_cast<double>(n->get());
    if (const auto* f = e.node->as_floating_point()) seconds = f->get();
    if (!seconds) return wrongType(e, "a number of seconds");
    // Whole milliseconds from 1 ms to a day; NaN fails both comparisons.
    if (!(*seconds >= 0.001 && *seconds <= kMaxTimeoutSeconds)) {
      return platform::Fail(fmt::format("{}.{} must be between 0.001 and {} seconds, not {}",
                                        table.name, e.name, kMaxTimeoutSeconds, *seconds));
    }
    *field = std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000 + 0.5));
  }
  return {};
}

Result<> readFile(const std::string& path, VMConfig& vm) {
  auto data = platform::ReadFile(path);
  if (!data) return std::unexpected(std::move(data.error()));
  auto ascii = TESK_TRY(toASCII(*data));
  toml::table doc;
  try {
    doc = toml::parse(ascii, path);
  } catch (const toml::parse_error& e) {
    return platform::Fail(fmt::format("{} (line {}, column {})", e.description(),
                                      e.source().begin.line, e.source().begin.column));
  }
  return decode(doc, vm);
}

}  // namespace

Result<Config> Load(const std::string& configFile) {
  Config cfg;
  // The file is optional: when its status cannot be had, for whatever
  // reason, the defaults stand.
  if (platform::Stat(configFile)) {
    if (auto r = readFile(configFile, cfg.VM); !r) {
      return platform::Fail(
          fmt::format("failed to parse config file {}: {}", configFile, r.error().Message));
    }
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
