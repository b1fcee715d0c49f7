/*
 * Turns the record of a guest copy into JSON and back, one file per workspace hash. Saving goes
 * from CopyState through toJSON to an atomic write, and loading reads the text and rebuilds the
 * state with fromJSON, so those two must agree on key names and on the order of an entry's values.
 * A missing file or directory is an ordinary empty answer, while other read or parse failures come
 * back as errors.
 */
#include "internal/copy/state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/tree.h"

namespace tesk::copy {
namespace {

using nlohmann::json;

json toJSON(const CopyState& s) {
  json entries = json::object();
  for (const auto& [path, e] : s.Entries) {
    // The values have no keys, so their order is the format: type letter at 0, then mode, size,
    // both times, device, inode, digest, and the guest's stamp at 8. A value inserted in the
    // middle would shift the rest for records already on disk.
    entries[path] = json::array({std::string(1, static_cast<char>(e.Host.Type)), e.Host.Mode,
                                 e.Host.Size, e.Host.MtimeNs, e.Host.CtimeNs, e.Host.Dev,
                                 e.Host.Ino, e.Host.Digest, e.Stamp});
  }
  return json{{"host_path", s.HostPath},
              {"guest_dir", s.GuestDir},
              {"changed", s.Changed},
              {"unsure", s.Unsure},
              {"entries", entries}};
}

platform::Result<CopyState> fromJSON(const std::string& text, const std::string& file) {
  // parse, at and get throw on bad text, a missing key or a wrong type; the catch below turns that
  // into an error naming the file.
  try {
    json j = json::parse(text);
    CopyState s;
    s.HostPath = j.at("host_path").get<std::string>();
    s.GuestDir = j.at("guest_dir").get<std::string>();
    s.Changed = j.at("changed").get<int64_t>();
    s.Unsure = j.at("unsure").get<bool>();
    for (const auto& [path, a] : j.at("entries").items()) {
      CopyEntry e;
      const std::string type = a.at(0).get<std::string>();
      if (type.size() != 1) throw std::runtime_error("bad type");
      e.Host.Type = static_cast<EntryType>(type[0]);
      e.Host.Mode = a.at(1).get<uint32_t>();
      e.Host.Size = a.at(2).get<int64_t>();
      e.Host.MtimeNs = a.at(3).get<int64_t>();
      e.Host.CtimeNs = a.at(4).get<int64_t>();
      e.Host.Dev = a.at(5).get<uint64_t>();
      e.Host.Ino = a.at(6).get<uint64_t>();
      e.Host.Digest = a.at(7).get<std::string>();
      e.Stamp = a.at(8).get<std::string>();
      s.Entries.emplace(path, std::move(e));
    }
    return s;
  } catch (const std::exception& ex) {
    return platform::Fail("failed to read the copy's record " + file + ": " + ex.what());
  }
}

}  // namespace

std::string CopiesDir(const config::Paths& paths) { return paths.StateDir + "/copies"; }

std::string StateFile(const config::Paths& paths, const std::string& hash) {
  return CopiesDir(paths) + "/" + hash + ".json";
}

platform::Result<std::optional<CopyState>> LoadState(const std::string& file) {
  auto text = platform::ReadFile(file);
  if (!text) {
    if (platform::IsNotFound(text.error())) return std::nullopt;
    return platform::Wrap("failed to read the copy's record", text.error());
  }
  return TESK_TRY(fromJSON(*text, file));
}

platform::Result<> SaveState(const std::string& file, const CopyState& state) {
  // The path must contain a slash, as those of StateFile do.
  const std::string dir = file.substr(0, file.rfind('/'));
  if (auto r = platform::MakeDirs(dir, 0700); !r) {
    return platform::Wrap("failed to save the copy's record", r.error());
  }
  if (auto r = platform::WriteFileAtomic(file, toJSON(state).dump(), 0600); !r) {
    return platform::Wrap("failed to save the copy's record", r.error());
  }
  return {};
}

platform::Result<std::vector<CopyState>> ListStates(const config::Paths& paths) {
  std::vector<CopyState> out;
  const std::string dir = CopiesDir(paths);
  auto names = platform::ListNames(dir);
  if (!names) {
    if (platform::IsNotFound(names.error())) return out;
    return platform::Wrap("failed to list the copies", names.error());
  }
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    std::string file = dir;
    file.append("/").append(name);
    // A record can vanish between the listing and this read and is then skipped, but one that
    // cannot be read or parsed fails the whole listing.
    auto s = TESK_TRY(LoadState(file));
    if (s) out.push_back(std::move(*s));
  }
  std::sort(out.begin(), out.end(),
            [](const CopyState& a, const CopyState& b) { return a.HostPath < b.HostPath; });
  return out;
}

}  // namespace tesk::copy
