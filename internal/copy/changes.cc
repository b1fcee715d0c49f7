/*
 * Works out what differs between a directory on the host and the guest's copy of it, and carries
 * changes across in either direction. CopyState is the shared record: per path, the host's state
 * and the guest's stamp as last recorded. Towards the host, Candidates picks what to fetch,
 * CompareGuest turns it into changes, Conflicts checks them against a ScanHost result and
 * ApplyChanges writes them. Towards the guest, PlanPush sorts out the host's changes,
 * WriteHostEntries packs them and RecordPush updates the record from a listing of the guest.
 */
#include "internal/copy/changes.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/copy/git_index.h"
#include "internal/platform/digest.h"
#include "internal/platform/utf8.h"

namespace tesk::copy {
namespace {

// Sockets, pipes and devices fall through to kOther, which ScanHost leaves out of its result.
EntryType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kDir;
  if (S_ISLNK(mode)) return EntryType::kLink;
  return EntryType::kOther;
}

// The seconds are widened before the multiplication so that it runs in 64 bits: 5 s and 7 ns give
// 5000000007.
int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Fills in everything but Digest, which the caller must add.
HostState stateOf(const struct stat& st) {
  HostState h;
  h.Type = typeOf(st.st_mode);
  // The mask drops the type bits and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644. A link's mode and a directory's size are set to 0 because they say nothing about
  // content and would differ between file systems.
  h.Mode = h.Type == EntryType::kLink ? 0 : static_cast<uint32_t>(st.st_mode & 07777);
  h.Size = h.Type == EntryType::kDir ? 0 : static_cast<int64_t>(st.st_size);
  h.MtimeNs = nanos(st.st_mtim);
  h.CtimeNs = nanos(st.st_ctim);
  h.Dev = st.st_dev;
  h.Ino = st.st_ino;
  return h;
}

// The directories above `path`, nearest last.
std::vector<std::string> ancestors(const std::string& path) {
  // "a/b/c" gives "a" and "a/b"; a path without a slash gives nothing.
  std::vector<std::string> out;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    out.push_back(path.substr(0, slash));
  return out;
}

// Tells a directory's contents from siblings that share its prefix: "a/b" is below "a", but "ab"
// and "a" itself are not. The size test comes first so that the index dir.size() is in range.
bool below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// The content the guest's entry gives, as the host would keep it.
HostState guestState(const Change& c) {
  // Size, times and inode stay unset, so the result is only good for comparing type, mode and
  // digest, not for recognising an unchanged file.
  HostState h;
  h.Type = c.New.Type;
  h.Mode = c.New.Type == EntryType::kLink ? 0 : c.New.Mode;
  h.Digest = c.Digest;
  return h;
}

// The pointer leads into the map and is null for a path that is not there; it holds until that
// entry is erased.
const HostState* find(const HostTree& host, const std::string& path) {
  auto it = host.find(path);
  return it == host.end() ? nullptr : &it->second;
}

// The host's side of the record for `path`, null when the path was never recorded.
const HostState* seen(const CopyState& state, const std::string& path) {
  auto it = state.Entries.find(path);
  return it == state.Entries.end() ? nullptr : &it->second.Host;
}

// The same content at `path`. A git index's mode is not part of it: git
// writes the index afresh with the umask's mode each time it refreshes it.
bool same(const std::string& path, const HostState& a, const HostState& b) {
  if (IsGitIndex(path)) return a.Type == b.Type && a.Digest == b.Digest;
  return a.SameContent(b);
}

bool sameAs(const std::string& path, const HostState* a, const HostState* b) {
  // Null means absent: two absent entries are the same, and an absent one differs from a present
  // one.
  if (a == nullptr || b == nullptr) return a == b;
  return same(path, *a, *b);
}

}  // namespace

std::string ContentDigest(const std::string& path, std::string_view data) {
  // An index is digested by what it stages, so a rewrite that stages the same things does not
  // count as a change. The "index:" prefix keeps such a digest from equalling a plain SHA-256,
  // which is what an index gets when GitIndexDigest returns nothing.
  if (IsGitIndex(path)) {
    if (auto staged = GitIndexDigest(data)) return "index:" + *staged;
  }
  // A digest of memory fails only when libcrypto itself is broken; an empty
  // one then matches nothing, so the file counts as changed.
  return platform::SHA256Hex(data).value_or("");
}

// `previous` may be null, in which case the content of each file is read. With a record, a file's
// old digest is reused when its metadata still matches, which spares reading a large tree again.
platform::Result<HostTree> ScanHost(const platform::SafeTree& tree, const CopyState* previous) {
  auto entries = TESK_TRY(tree.Walk());
  HostTree out;
  for (const platform::TreeEntry& e : entries) {
    if (!platform::ValidUTF8(e.Path)) {
      return platform::Fail(
          fmt::format("{}/{}: the name is not valid UTF-8, which a copy cannot hold; rename it",
                      tree.Root(), platform::EscapeInvalidUTF8(e.Path)));
    }
    HostState h = stateOf(e.Status);
    // Left out, so the later steps take such a path as absent on the host.
    if (h.Type == EntryType::kOther) continue;
    if (h.Type == EntryType::kLink) {
      // A link's content is its target, kept as plain text in Digest; WriteHostEntries takes the
      // target from there again.
      h.Digest = e.LinkTarget;
    } else if (h.Type == EntryType::kFile) {
      const HostState* before = previous == nullptr ? nullptr : seen(*previous, e.Path);
      // Size and mtime alone could miss a rewrite that restores the mtime; ctime moves on any
      // write or chmod, and device and inode tell a file put in the old one's place. Mode needs no
      // test, since `h` already carries the fresh one.
      if (before != nullptr && before->Type == h.Type && before->Size == h.Size &&
          before->MtimeNs == h.MtimeNs && before->CtimeNs == h.CtimeNs && before->Ino == h.Ino &&
          before->Dev == h.Dev) {
        h.Digest = before->Digest;
      } else {
        // An index is read whole for what it stages; any other file is
        // digested in pieces, however large.
        platform::Result<std::string> digest;
        if (IsGitIndex(e.Path)) {
          auto data = tree.ReadFile(e.Path);
          digest = data ? platform::Result<std::string>(ContentDigest(e.Path, *data))
                        : std::unexpected(data.error());
        } else {
          digest = tree.DigestFile(e.Path);
        }
        if (!digest) {
          if (digest.error().Code == ENOENT) continue;  // gone since it was listed
          return std::unexpected(digest.error());
        }
        h.Digest = std::move(*digest);
      }
    }
    out.emplace(e.Path, std::move(h));
  }
  return out;
}

// Lists the paths whose content must be fetched from the guest before CompareGuest can judge them:
// those with no record and those whose stamp moved. Deleted paths are absent from the listing and
// so cannot appear here.
std::vector<std::string> Candidates(const CopyState& state,
                                    const std::map<std::string, GuestEntry>& listing) {
  std::vector<std::string> out;
  for (const auto& [path, g] : listing) {
    if (g.Type == EntryType::kOther) continue;
    auto it = state.Entries.find(path);
    if (it == state.Entries.end() || it->second.Stamp != g.Stamp) out.push_back(path);
  }
  return out;
}

// A moved stamp only means that an entry may have changed; the fetched content decides. Entries
// that turn out alike go to Touched with their new stamp, so that RecordPush can store it and they
// need not be fetched again.
GuestChanges CompareGuest(const CopyState& state, const std::map<std::string, GuestEntry>& listing,
                          const std::vector<TarEntry>& fetched) {
  GuestChanges out;
  std::map<std::string, const TarEntry*> byPath;
  for (const TarEntry& t : fetched) byPath[t.Path] = &t;
  for (const auto& [path, g] : listing) {
    const HostState* before = seen(state, path);
    auto it = state.Entries.find(path);
    const bool stampSame = it != state.Entries.end() && it->second.Stamp == g.Stamp;
    if (g.Type == EntryType::kOther) {
      // An entry of a kind that cannot be copied is reported when it is new or its stamp moved; no
      // content is looked for.
      if (before == nullptr || !stampSame) {
        Change c{
            .Path = path, .What = Change::Kind::kSkipped, .Stamp = g.Stamp, .GuestKind = g.Kind};
        out.Changes.push_back(std::move(c));
      }
      continue;
    }
    if (stampSame) continue;
    auto t = byPath.find(path);
    // Gone between the listing and the fetch, or of another type in the two:
    // looked at again next time.
    if (t == byPath.end() || t->second->Type != g.Type) continue;
    Change c{.Path = path, .New = *t->second, .Stamp = g.Stamp, .GuestKind = g.Kind};
    if (c.New.Type == EntryType::kFile) c.Digest = ContentDigest(path, c.New.Data);
    if (c.New.Type == EntryType::kLink) c.Digest = c.New.LinkTarget;
    const HostState now = guestState(c);
    // The first difference names the change, in the order type, content, mode. A file with both
    // new text and a new mode is kModified; one that only went from 0644 to 0755 is kMode.
    // ApplyChanges writes the whole entry in each case, so nothing is lost by naming one.
    if (before == nullptr) {
      c.What = Change::Kind::kAdded;
    } else if (before->Type != now.Type) {
      c.What = Change::Kind::kType;
    } else if (before->Digest != now.Digest) {
      c.What = Change::Kind::kModified;
    } else if (before->Mode != now.Mode && !IsGitIndex(path)) {
      c.What = Change::Kind::kMode;
    } else {
      out.Touched[path] = g.Stamp;
      continue;
    }
    out.Changes.push_back(std::move(c));
  }
  // What the record holds and the listing lacks was deleted in the guest. The listing must
  // therefore be complete: a partial one would turn the rest into deletions.
  for (const auto& [path, e] : state.Entries) {
    if (!listing.contains(path)) {
      out.Changes.push_back(Change{.Path = path, .What = Change::Kind::kDeleted});
    }
  }
  // A directory's path is a prefix of its contents' paths and sorts before them; ApplyChanges
  // writes in this order and so makes "a" before "a/b".
  std::sort(out.Changes.begin(), out.Changes.end(),
            [](const Change& a, const Change& b) { return a.Path < b.Path; });
  return out;
}

// Returns the paths where applying the guest's changes would meet a host that moved on since the
// record. The set gives each path once, in order, even when several changes share a directory.
std::vector<std::string> Conflicts(const CopyState& state, const std::vector<Change>& changes,
                                   const HostTree& host) {
  std::set<std::string> out;
  for (const Change& c : changes) {
    if (c.What == Change::Kind::kSkipped) continue;
    const HostState* now = find(host, c.Path);
    const HostState* before = seen(state, c.Path);
    if (!sameAs(c.Path, now, before)) {
      // The host may have made the very same change, such as deleting the file too or writing
      // equal content; that is no conflict.
      const bool sameChange = c.What == Change::Kind::kDeleted
                                  ? now == nullptr
                                  : now != nullptr && same(c.Path, *now, guestState(c));
      if (!sameChange) out.insert(c.Path);
    }
    for (const std::string& dir : ancestors(c.Path)) {
      const HostState* dirNow = find(host, dir);
      const HostState* dirBefore = seen(state, dir);
      // A recorded directory must be as it was recorded. An unrecorded one may be missing or be a
      // directory already, but a file or link in its place is a conflict.
      if (dirBefore != nullptr ? !sameAs(dir, dirNow, dirBefore)
                               : dirNow != nullptr && dirNow->Type != EntryType::kDir) {
        out.insert(dir);
      }
    }
    // Deleting a directory would take along files the host has added in it, so each entry below it
    // that the record does not know is a conflict. Siblings such as "a-b" sort between "a" and
    // "a/b"; the loop runs over them and below() filters them out.
    if (c.What == Change::Kind::kDeleted && before != nullptr && before->Type == EntryType::kDir) {
      for (auto it = host.upper_bound(c.Path); it != host.end() && it->first.starts_with(c.Path);
           ++it) {
        if (below(it->first, c.Path) && !state.Entries.contains(it->first)) out.insert(it->first);
      }
    }
  }
  return {out.begin(), out.end()};
}

// Removes first, then writes, and updates `state` one entry at a time, so after a partial failure
// the record holds just what was done. A failed path does not stop the others, except those below
// it.
ApplyOutcome ApplyChanges(const platform::SafeTree& tree, const std::vector<Change>& changes,
                          const HostTree& host, bool force, CopyState& state) {
  ApplyOutcome out;
  std::set<std::string> failed;
  auto fail = [&](const std::string& path, const std::string& why) {
    failed.insert(path);
    // The path is put in front only when the message does not begin with it already.
    out.Failed.push_back(why.starts_with(path) ? why : fmt::format("{}: {}", path, why));
  };
  auto blocked = [&](const std::string& path) {
    for (const std::string& dir : ancestors(path))
      if (failed.contains(dir)) return true;
    return false;
  };
  // What is removed first: deleted entries and an old entry of another type
  // where a directory comes or goes, deepest first.
  std::vector<const Change*> removals, writes;
  for (const Change& c : changes) {
    if (c.What == Change::Kind::kSkipped) {
      out.Skipped.push_back(c.Path);
      continue;
    }
    const HostState* before = seen(state, c.Path);
    // A change between file and link needs no removal here and is left to the write. A change from
    // or to a directory is in both lists: the old entry goes first, then the new one is written.
    if (c.What == Change::Kind::kDeleted ||
        (c.What == Change::Kind::kType && before != nullptr &&
         (before->Type == EntryType::kDir || c.New.Type == EntryType::kDir))) {
      removals.push_back(&c);
    }
    if (c.What != Change::Kind::kDeleted) writes.push_back(&c);
  }
  // Descending order puts "a/b" before "a", so a directory's contents are removed before the
  // directory itself.
  std::sort(removals.begin(), removals.end(),
            [](const Change* a, const Change* b) { return a->Path > b->Path; });
  std::set<std::string> removed;
  for (const Change* c : removals) {
    if (auto r = tree.Remove(c->Path); !r) {
      fail(c->Path, r.error().Message);
      continue;
    }
    removed.insert(c->Path);
    // After a type change the record keeps the old entry until the write below replaces it.
    if (c->What == Change::Kind::kDeleted) {
      state.Entries.erase(c->Path);
      out.Applied.push_back(c->Path);
    }
  }
  for (const Change* c : writes) {
    // A path whose removal failed has its message already; one below a failed directory gets its
    // own, and by that blocks what lies below it in turn.
    if (failed.contains(c->Path) || blocked(c->Path)) {
      if (!failed.contains(c->Path)) fail(c->Path, "a directory above it was not written");
      continue;
    }
    platform::Result<> r;
    switch (c->New.Type) {
      case EntryType::kDir:
        r = tree.MakeDir(c->Path, c->New.Mode);
        break;
      case EntryType::kLink:
        r = tree.WriteSymlink(c->Path, c->New.LinkTarget);
        break;
      case EntryType::kFile: {
        std::optional<struct stat> expect;
        // Without `force`, WriteFile is given the identity the scan saw: device, inode, type and
        // ctime. Where the scan found nothing, or the entry was removed above, the stat stays
        // zeroed.
        if (!force) {
          struct stat st {};
          if (const HostState* now = find(host, c->Path);
              now != nullptr && !removed.contains(c->Path)) {
            st.st_dev = static_cast<dev_t>(now->Dev);
            st.st_ino = static_cast<ino_t>(now->Ino);
            st.st_mode = now->Type == EntryType::kLink  ? S_IFLNK
                         : now->Type == EntryType::kDir ? S_IFDIR
                                                        : S_IFREG;
            st.st_ctim.tv_sec = static_cast<time_t>(now->CtimeNs / 1000000000);
            st.st_ctim.tv_nsec = static_cast<long>(now->CtimeNs % 1000000000);
          }
          expect = st;
        }
        r = tree.WriteFile(c->Path, c->New.Data, c->New.Mode, expect);
        break;
      }
      case EntryType::kOther:
        continue;
    }
    if (!r) {
      fail(c->Path, r.error().Message);
      continue;
    }
    // The record needs the metadata the host gave the new entry, so it is read back. With the
    // digest from the guest's content, the next ScanHost can match the file without reading it.
    auto st = tree.Lstat(c->Path);
    if (!st || !*st) {
      fail(c->Path, st ? "gone right after it was written" : st.error().Message);
      continue;
    }
    HostState h = stateOf(**st);
    h.Digest = c->Digest;
    state.Entries[c->Path] = CopyEntry{.Host = std::move(h), .Stamp = c->Stamp};
    out.Applied.push_back(c->Path);
  }
  std::sort(out.Applied.begin(), out.Applied.end());
  return out;
}

// Sorts each path the host changed since the record into one of four lists: Send, Remove, Same
// where the guest made the same change, and Conflicts. Entries in guest.Touched play no part,
// since their content did not change.
PushPlan PlanPush(const CopyState& state, const HostTree& host, const GuestChanges& guest) {
  PushPlan plan;
  std::map<std::string, const Change*> changed;
  for (const Change& c : guest.Changes) changed[c.Path] = &c;
  // The union is needed because a new host file is only in `host` and a deleted one only in the
  // record.
  std::set<std::string> paths;
  for (const auto& [path, h] : host) paths.insert(path);
  for (const auto& [path, e] : state.Entries) paths.insert(path);
  for (const std::string& path : paths) {
    const HostState* now = find(host, path);
    if (sameAs(path, now, seen(state, path))) continue;
    bool touched = false;
    if (auto it = changed.find(path); it != changed.end()) {
      const Change& c = *it->second;
      // A skipped entry of the guest's never counts as alike, so a host change at its path is a
      // conflict.
      const bool alike = c.What == Change::Kind::kDeleted
                             ? now == nullptr
                             : c.What != Change::Kind::kSkipped && now != nullptr &&
                                   same(path, *now, guestState(c));
      (alike ? plan.Same : plan.Conflicts).push_back(path);
      continue;
    }
    // The guest removed or replaced a directory above this path, so sending it would undo that.
    for (const std::string& dir : ancestors(path)) {
      if (auto it = changed.find(dir);
          it != changed.end() &&
          (it->second->What == Change::Kind::kDeleted || it->second->What == Change::Kind::kType)) {
        touched = true;
      }
    }
    // A directory the host removed that still holds changes of the guest's.
    if (now == nullptr) {
      for (auto it = changed.upper_bound(path); it != changed.end() && it->first.starts_with(path);
           ++it) {
        if (below(it->first, path)) touched = true;
      }
    }
    if (touched) {
      plan.Conflicts.push_back(path);
    } else {
      (now != nullptr ? plan.Send : plan.Remove).push_back(path);
    }
  }
  return plan;
}

// Packs `paths` into `out` and corrects `host` as it goes. RecordPush must get this same tree
// afterwards, so that the record describes the bytes that were sent.
platform::Result<> WriteHostEntries(const platform::SafeTree& tree, HostTree& host,
                                    const std::vector<std::string>& paths, TarWriter& out) {
  for (const std::string& path : paths) {
    auto it = host.find(path);
    if (it == host.end()) continue;
    HostState& h = it->second;
    // The time is split for the archive: 1500000000 ns become 1 s and 500000000 ns.
    TarEntry t{.Path = path,
               .Type = h.Type,
               .Mode = h.Mode,
               .MtimeSeconds = h.MtimeNs / 1000000000,
               .MtimeNanos = static_cast<uint32_t>(h.MtimeNs % 1000000000)};
    std::string data;
    if (h.Type == EntryType::kLink) t.LinkTarget = h.Digest;
    if (h.Type == EntryType::kFile) {
      auto read = tree.ReadFile(path);
      if (!read) return platform::Wrap("failed to read the host's file", read.error());
      data = std::move(*read);
      // The file may have changed since the scan, so digest and size are taken from the data just
      // read. The times remain the scan's, so a later scan sees the newer ctime and digests the
      // file again.
      h.Digest = ContentDigest(path, data);
      h.Size = static_cast<int64_t>(data.size());
      t.Data = data;
    }
    out.Add(t);
  }
  return {};
}

// To be called after the guest took the push, with a listing made since, whose stamps become the
// new baseline.
void RecordPush(CopyState& state, const HostTree& host, const std::vector<std::string>& sent,
                const std::vector<std::string>& removed,
                const std::map<std::string, GuestEntry>& listing, const GuestChanges& guest) {
  std::set<std::string> guestChanged;
  for (const Change& c : guest.Changes) guestChanged.insert(c.Path);
  for (const auto& [path, stamp] : guest.Touched) {
    if (auto it = state.Entries.find(path); it != state.Entries.end()) it->second.Stamp = stamp;
  }
  for (const std::string& path : removed) {
    for (auto it = state.Entries.lower_bound(path);
         it != state.Entries.end() && (it->first == path || below(it->first, path));)
      it = state.Entries.erase(it);
  }
  std::set<std::string> dirs;
  for (const std::string& path : sent) {
    auto h = host.find(path);
    auto g = listing.find(path);
    // Without both sides there is nothing to record; dropping the entry makes the path count as
    // new next time.
    if (h == host.end() || g == listing.end()) {
      state.Entries.erase(path);
      continue;
    }
    state.Entries[path] = CopyEntry{.Host = h->second, .Stamp = g->second.Stamp};
    for (const std::string& dir : ancestors(path)) dirs.insert(dir);
  }
  for (const std::string& path : removed) {
    for (const std::string& dir : ancestors(path)) dirs.insert(dir);
  }
  // Adding or removing an entry alters the directories above it in the guest, so their stamps are
  // renewed, or the push itself would look like a change of the guest's. Directories the guest
  // changed on its own keep the old stamp, so that change is still found.
  for (const std::string& dir : dirs) {
    auto e = state.Entries.find(dir);
    auto g = listing.find(dir);
    if (e != state.Entries.end() && g != listing.end() && !guestChanged.contains(dir))
      e->second.Stamp = g->second.Stamp;
  }
}

}  // namespace tesk::copy
