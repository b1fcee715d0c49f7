// The comparisons behind run --copy, diff and apply: what the guest changed
// in its copy, what the host changed since the copy saw it, where the two
// meet, and the writes that bring the guest's changes into the host
// directory.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/copy/listing.h"
#include "internal/copy/state.h"
#include "internal/copy/tar.h"
#include "internal/platform/error.h"
#include "internal/platform/tree.h"

namespace tesk::copy {

using HostTree = std::map<std::string, HostState>;

// The digest HostState keeps for content `data` at `path`.
std::string ContentDigest(const std::string& path, std::string_view data);

// The host directory now: every file, directory and link (device nodes,
// FIFOs and sockets are left out), with digests. A file whose size, times
// and inode match `previous` keeps its digest unread. A name that is not
// UTF-8 is an error.
platform::Result<HostTree> ScanHost(const platform::SafeTree& tree, const CopyState* previous);

struct Change {
  enum class Kind { kAdded, kDeleted, kModified, kMode, kType, kSkipped };
  std::string Path;
  Kind What = Kind::kModified;
  TarEntry New;        // the guest's entry (all but kDeleted and kSkipped)
  std::string Digest;  // of New, as HostState keeps it
  std::string Stamp;   // the guest's stamp of the entry
  char GuestKind = 0;  // find's letter for the guest's entry
};

// The listed entries whose stamp differs from the record's (or that are
// new), whose content must be fetched: files, directories and links, in
// path order.
std::vector<std::string> Candidates(const CopyState& state,
                                    const std::map<std::string, GuestEntry>& listing);

struct GuestChanges {
  std::vector<Change> Changes;  // in path order
  // Entries with a new stamp but the same content: their stamps.
  std::map<std::string, std::string> Touched;
};
// The guest's changes from its listing and the fetched candidates.
GuestChanges CompareGuest(const CopyState& state, const std::map<std::string, GuestEntry>& listing,
                          const std::vector<TarEntry>& fetched);

// The changed paths at which the host no longer is as the copy saw it: the
// path itself, a directory above it, or (for a deleted directory) an entry
// the host added inside it. A host that made the very same change is no
// conflict.
std::vector<std::string> Conflicts(const CopyState& state, const std::vector<Change>& changes,
                                   const HostTree& host);

struct ApplyOutcome {
  std::vector<std::string> Applied;
  std::vector<std::string> Skipped;  // device nodes, FIFOs, sockets
  std::vector<std::string> Failed;   // "path: reason"
};
// Writes the changes into `tree`: removals deepest first, then directories,
// files and links in path order, each file atomically with its mode (only
// the permission bits 0777). Unless `force`, an entry that is no longer the
// one `host` saw is not written (and listed as failed). Each path written
// updates `state` to its new host status and the guest's stamp.
ApplyOutcome ApplyChanges(const platform::SafeTree& tree, const std::vector<Change>& changes,
                          const HostTree& host, bool force, CopyState& state);

// Host changes to bring into the copy before a run.
struct PushPlan {
  std::vector<std::string> Send;       // entries to write in the copy, in path order
  std::vector<std::string> Remove;     // paths to remove from it
  std::vector<std::string> Conflicts;  // changed on both sides: the guest's version stays
  std::vector<std::string> Same;       // changed alike on both sides
};
PushPlan PlanPush(const CopyState& state, const HostTree& host, const GuestChanges& guest);

// The entries of `paths` as tar entries with their bytes read from `tree`;
// each file's digest in `host` is made that of the bytes sent.
platform::Result<> WriteHostEntries(const platform::SafeTree& tree, HostTree& host,
                                    const std::vector<std::string>& paths, TarWriter& out);

// After a push or a first copy: the record takes the host's state of each
// path of `sent` and `same` with its stamp from `listing` (and the stamps of
// the directories above them, unless the guest changed those), and drops
// `removed`.
void RecordPush(CopyState& state, const HostTree& host, const std::vector<std::string>& sent,
                const std::vector<std::string>& removed,
                const std::map<std::string, GuestEntry>& listing, const GuestChanges& guest);

}  // namespace tesk::copy
