#include "internal/workspace/registry.h"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/platform/digest.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/system.h"
#include "internal/platform/utf8.h"
#include "internal/workspace/json_reader.h"
#include "internal/workspace/layout_reader.h"
#include "internal/workspace/writer.h"

namespace tesk::workspace {

using platform::Result;

Registry NewRegistry(const std::string& filePath) {
  Registry r;
  r.filePath_ = filePath;
  return r;
}

std::string Hash(const std::string& path) {
  auto sum = platform::SHA256Hex(path);
  // SHA-256 over a memory buffer fails only when libcrypto itself is
  // broken; a made-up hash would silently give a wrong share.
  if (!sum) std::abort();
  return sum->substr(0, 8);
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
  if (ReadLayout(*data, reg.workspaces_)) return reg;
  if (auto r = ReadGeneral(*data, reg.workspaces_); !r) {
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
  // The file holds UTF-8 only: a name saved with replacement characters
  // would name no directory at any later boot.
  if (!platform::ValidUTF8(abs)) {
    return platform::Fail(
        "failed to register " + platform::EscapeInvalidUTF8(abs) +
        ": the path is not valid UTF-8, which the workspaces file cannot hold; rename the "
        "directory, or run tesk from a path to it that is valid UTF-8 (a symbolic link)");
  }
  std::string hash = Hash(abs);
  Workspace ws{
      .HostPath = abs,
      .Hash = hash,
      .MountTag = "ws_" + hash,
      .GuestPath = "/workspace/" + hash,
  };
  // Two directories with one hash would share one tag and one guest path:
  // a run in the second would use the first one's files.
  for (const auto& [key, other] : workspaces_) {
    if (other.Hash == ws.Hash || other.MountTag == ws.MountTag || other.GuestPath == ws.GuestPath) {
      return platform::Fail(fmt::format(
          "failed to register {}: its hash {} is already that of the workspace {}; reach this "
          "directory through another path (a symbolic link) to register it",
          abs, hash, other.HostPath));
    }
  }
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
  if (auto r = platform::MakeOwnDir(platform::DirName(filePath_)); !r) {
    return platform::Wrap("failed to create directory", r.error());
  }
  // Written through a temporary file and a rename, so that a reader or a
  // crash never sees half a registry and a failure keeps the old file.
  if (auto r = platform::WriteFileAtomic(filePath_, Encode(workspaces_), 0600); !r) {
    return platform::Wrap("failed to write workspaces file", r.error());
  }
  return {};
}

Result<locks::Held> LockRegistry(const config::Paths& paths) {
  return locks::Acquire(paths, locks::Kind::kRegistry);
}

}  // namespace tesk::workspace
