// What tesk keeps on the host of each guest copy, in the state directory:
// the host directory as the copy last saw it (per path: type, mode, size,
// times, inode and content digest) and the guest's own stamp of each entry
// as it was when it last matched that.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/copy/tar.h"
#include "internal/platform/error.h"

namespace tesk::copy {

// One host entry as seen. Digest is the SHA-256 of a file's bytes (for a
// git index, of what it stages: git_index.h), or a link's target.
struct HostState {
  EntryType Type = EntryType::kFile;
  uint32_t Mode = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  int64_t CtimeNs = 0;
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  std::string Digest;

  // The same content as far as a copy is concerned: type, mode and digest.
  bool SameContent(const HostState& o) const {
    return Type == o.Type && Mode == o.Mode && Digest == o.Digest;
  }
};

struct CopyEntry {
  HostState Host;
  std::string Stamp;  // the guest's, see GuestEntry::Stamp
};

struct CopyState {
  std::string HostPath;
  std::string GuestDir;
  std::map<std::string, CopyEntry> Entries;
  // Changed paths when last counted; Unsure once a command has run since.
  int64_t Changed = 0;
  bool Unsure = false;
};

// Where the copies' records live, and the record of the directory with
// workspace hash `hash`.
std::string CopiesDir(const config::Paths& paths);
std::string StateFile(const config::Paths& paths, const std::string& hash);

// The record at `file`; nothing when there is none.
platform::Result<std::optional<CopyState>> LoadState(const std::string& file);
platform::Result<> SaveState(const std::string& file, const CopyState& state);
// Every record of CopiesDir, sorted by host path.
platform::Result<std::vector<CopyState>> ListStates(const config::Paths& paths);

}  // namespace tesk::copy
