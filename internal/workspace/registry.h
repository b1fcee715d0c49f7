// The persistent set of host directories shared into the guest.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "internal/locks/locks.h"
#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace tesk::workspace {

struct Workspace {
  std::string HostPath;
  std::string Hash;
  std::string MountTag;
  std::string GuestPath;

  bool operator==(const Workspace&) const = default;
};

class Registry {
 public:
  // Adds `hostPath` (made absolute and clean) if missing; returns a copy.
  platform::Result<Workspace> Register(const std::string& hostPath);
  // Writes every entry to the registry's file.
  platform::Result<> Save() const;
  // A copy of every entry, in unspecified order.
  std::vector<Workspace> List() const;

  const std::string& filePath() const { return filePath_; }

 private:
  friend Registry NewRegistry(const std::string& filePath);
  friend platform::Result<Registry> Load(const std::string& filePath);

  std::string filePath_;
  std::unordered_map<std::string, Workspace> workspaces_;
};

// A registry bound to `filePath` with no entries; touches no file.
Registry NewRegistry(const std::string& filePath);

// Reads the registry file; a missing file gives an empty registry.
platform::Result<Registry> Load(const std::string& filePath);

// The first 8 lowercase hex digits of the SHA-256 of `path`.
std::string Hash(const std::string& path);

// Serialises concurrent load-register-save sequences: the registry lock of
// locks.h (creates paths.StateDir). Hold the returned lock from Load to Save;
// readers that only list need none.
platform::Result<locks::Held> LockRegistry(const config::Paths& paths);

}  // namespace tesk::workspace
