/*
 * Turns the guest's changes into the text that diff prints. DiffText walks the changes in the
 * order given and appends to one string, in the form asked for. For text content it takes the
 * host's file as the old side and the guest's bytes as the new side, and passes both to the
 * Differ. SystemDiff has the signature of such a Differ: it runs the diff program over two
 * temporary files and counts the marked lines of its output. An error from the host scan or the
 * Differ ends the call, and the text gathered so far is dropped.
 */
#include "internal/copy/diff_text.h"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/scratch.h"
#include "internal/platform/strings.h"

namespace tesk::copy {
namespace {

// A NUL beyond the first 8000 bytes goes unnoticed, and empty data counts as text. substr cuts to
// the length there is, so shorter data needs no check.
bool binary(std::string_view data) {
  return data.substr(0, 8000).find('\0') != std::string_view::npos;
}

std::string kindName(EntryType t) {
  switch (t) {
    case EntryType::kFile:
      return "file";
    case EntryType::kDir:
      return "directory";
    case EntryType::kLink:
      return "symbolic link";
    case EntryType::kOther:
      break;
  }
  return "special file";
}

// A letter outside these four, or the 0 that GuestKind starts with, gives the general name.
std::string specialName(char kind) {
  switch (kind) {
    case 'p':
      return "a FIFO";
    case 's':
      return "a socket";
    case 'c':
      return "a character device";
    case 'b':
      return "a block device";
  }
  return "a special file";
}

}  // namespace

// A change of kind kType, and a kModified one of a file, must have its path in `state.Entries`:
// the code reads the old type, digest or size through `before` for them.
platform::Result<std::string> DiffText(const CopyState& state, const std::vector<Change>& changes,
                                       const platform::SafeTree& tree, DiffForm form, bool colour,
                                       const Differ& differ) {
  // Filled by the first modified text file and kept for the rest, so the host is scanned at most
  // once a call, and not at all for name-status output or when no text file was modified.
  std::optional<HostTree> host;
  std::string out;
  int files = 0, added = 0, removed = 0;
  for (const Change& c : changes) {
    // Points into `state`, which stays unchanged here; null when the record has no such path, as
    // for a file the guest added.
    const copy::HostState* before = nullptr;
    if (auto it = state.Entries.find(c.Path); it != state.Entries.end()) before = &it->second.Host;
    if (form == DiffForm::kNameStatus) {
      // Content and mode changes share the last case, so both print M.
      const char* mark = c.What == Change::Kind::kAdded     ? "A"
                         : c.What == Change::Kind::kDeleted ? "D"
                         : c.What == Change::Kind::kType    ? "T"
                         : c.What == Change::Kind::kSkipped ? "S"
                                                            : "M";
      out += fmt::format("{}\t{}\n", mark, c.Path);
      continue;
    }
    // The host's bytes as the copy saw them, for a text diff: the host's
    // file when it is still that file.
    std::optional<std::string> base;
    std::string note;
    // Decided on the guest's new bytes alone: a file that was binary and is now text still goes to
    // the differ.
    const bool textual = c.New.Type == EntryType::kFile && !binary(c.New.Data) &&
                         (c.What == Change::Kind::kAdded || c.What == Change::Kind::kModified);
    if (textual && c.What == Change::Kind::kModified) {
      if (!host) {
        auto scanned = ScanHost(tree, &state);
        if (!scanned) return std::unexpected(scanned.error());
        host = std::move(*scanned);
      }
      auto now = host->find(c.Path);
      // Three outcomes follow. The same type and digest as recorded give a base without a note;
      // another file at that path gives a base and a note; a missing path, or one that is no
      // longer a file, gives only the note. An empty host file yields a base of "", which is not
      // the same as having no base.
      if (now != host->end() && now->second.Type == before->Type &&
          now->second.Digest == before->Digest) {
        base = tree.ReadFile(c.Path).value_or("");
      } else if (now != host->end() && now->second.Type == EntryType::kFile) {
        base = tree.ReadFile(c.Path).value_or("");
        note = fmt::format(
            "conflict: {} changed on the host since the copy saw it; shown against "
            "the host's file as it is now\n",
            c.Path);
      } else {
        note = fmt::format("conflict: {} is gone from the host since the copy saw it\n", c.Path);
      }
      // Without a base no diff follows, so the note must go out here; clearing it keeps it from
      // being printed twice. With a base it waits and goes directly above the patch.
      if (!base) {
        out += note;
        note.clear();
      }
    }
    const bool isBinary = c.New.Type == EntryType::kFile && !textual &&
                          (c.What == Change::Kind::kAdded || c.What == Change::Kind::kModified) &&
                          (c.What == Change::Kind::kAdded || binary(c.New.Data));
    if (form == DiffForm::kStat) {
      ++files;
      if (textual && (base || c.What == Change::Kind::kAdded)) {
        // Colour is off because only the two counts are used. An added file has no base, so its
        // lines all count as insertions.
        auto d = differ(c.Path, base, c.New.Data, false);
        if (!d) return std::unexpected(d.error());
        added += d->Added;
        removed += d->Removed;
        const int n = d->Added + d->Removed;
        // Each bar stops at 40 marks while the number stays exact: 50 lines added and 3 removed
        // print 53, 40 plus signs and 3 minus signs.
        out += fmt::format(" {} | {} {}{}\n", c.Path, n, std::string(std::min(d->Added, 40), '+'),
                           std::string(std::min(d->Removed, 40), '-'));
      } else if (isBinary) {
        out += fmt::format(" {} | Bin {} -> {} bytes\n", c.Path, before ? before->Size : 0,
                           c.New.Data.size());
      } else {
        const char* what = c.What == Change::Kind::kDeleted   ? "deleted"
                           : c.What == Change::Kind::kMode    ? "mode"
                           : c.What == Change::Kind::kType    ? "type"
                           : c.What == Change::Kind::kSkipped ? "skipped"
                                                              : "added";
        out += fmt::format(" {} | {}\n", c.Path, what);
      }
      continue;
    }
    // Comes ahead of the switch so that a file with new content and a new mode gets both lines; a
    // kMode change gets this one alone. A change from 0644 to 0755 prints "0644 -> 0755". Links
    // are left out, and so are the kinds for which the two modes cannot be compared.
    if (before != nullptr && c.What != Change::Kind::kDeleted && c.What != Change::Kind::kType &&
        c.What != Change::Kind::kSkipped && c.New.Type != EntryType::kLink &&
        before->Mode != c.New.Mode) {
      out += fmt::format("mode {} {:04o} -> {:04o}\n", c.Path, before->Mode, c.New.Mode);
    }
    switch (c.What) {
      case Change::Kind::kDeleted:
        out += fmt::format("deleted {} {}\n", before ? kindName(before->Type) : "entry", c.Path);
        break;
      case Change::Kind::kSkipped:
        out += fmt::format("skipped {}: {} (apply makes none)\n", c.Path, specialName(c.GuestKind));
        break;
      case Change::Kind::kType:
        out += fmt::format("type of {}: {} -> {}{}\n", c.Path, kindName(before->Type),
                           kindName(c.New.Type),
                           c.New.Type == EntryType::kLink ? " to " + c.New.LinkTarget : "");
        break;
      case Change::Kind::kMode:
        break;
      case Change::Kind::kAdded:
      case Change::Kind::kModified:
        if (c.New.Type == EntryType::kDir) {
          out += fmt::format("added directory {} (mode {:04o})\n", c.Path, c.New.Mode);
        } else if (c.New.Type == EntryType::kLink) {
          // For a link, the record's Digest is printed as the old target.
          out += before ? fmt::format("symbolic link {} -> {} (was -> {})\n", c.Path,
                                      c.New.LinkTarget, before->Digest)
                        : fmt::format("added symbolic link {} -> {}\n", c.Path, c.New.LinkTarget);
        } else if (isBinary) {
          out += c.What == Change::Kind::kAdded
                     ? fmt::format("added binary file {} ({} bytes, mode {:04o})\n", c.Path,
                                   c.New.Data.size(), c.New.Mode)
                     : fmt::format("binary file {} changed ({} -> {} bytes)\n", c.Path,
                                   before->Size, c.New.Data.size());
        } else if (textual && (base || c.What == Change::Kind::kAdded)) {
          if (c.What == Change::Kind::kAdded) {
            out += fmt::format("added file {} (mode {:04o})\n", c.Path, c.New.Mode);
          }
          out += note;
          auto d = differ(c.Path, base, c.New.Data, colour);
          if (!d) return std::unexpected(d.error());
          out += d->Text;
        }
        break;
    }
  }
  // No changes give an empty string rather than a line of zeros. `files` counts the paths listed,
  // deleted and skipped ones included.
  if (form == DiffForm::kStat && files > 0) {
    out += fmt::format(" {} path{} changed, {} insertion{}(+), {} deletion{}(-)\n", files,
                       files == 1 ? "" : "s", added, added == 1 ? "" : "s", removed,
                       removed == 1 ? "" : "s");
  }
  return out;
}

platform::Result<UnifiedDiff> SystemDiff(const config::Paths& paths, const std::string& path,
                                         const std::optional<std::string>& before,
                                         std::string_view after, bool colour) {
  auto dir = config::SocketDir(paths);
  const std::string where = dir ? *dir : paths.StateDir;
  // Both objects stay in scope until diff has finished, since the command holds only their paths.
  auto oldFile = TESK_TRY(platform::TempFile::Create(where, "diff-a-"));
  auto newFile = TESK_TRY(platform::TempFile::Create(where, "diff-b-"));
  // A missing old side becomes an empty file; only the /dev/null label below tells it from an old
  // file that was empty.
  TESK_TRY_VOID(platform::WriteFile(oldFile.path(), before.value_or("")));
  TESK_TRY_VOID(platform::WriteFile(newFile.path(), after));
  platform::Command cmd{
      .Program = "diff",
      .Args = {"-u", "--label", before ? "a/" + path : "/dev/null", "--label", "b/" + path,
               colour ? "--color=always" : "--color=never", oldFile.path(), newFile.path()},
      .In = platform::Stream::Null(),
      .Out = platform::Stream::Capture(),
      .Err = platform::Stream::Capture()};
  auto r = platform::RunCommand(cmd);
  if (!r) return platform::Wrap("cannot run diff", r.error());
  // diff exits with 0 for equal files and 1 for different ones, both good results here; a higher
  // status, or an end without an exit, is a failure.
  if (!r->Exited || r->ExitCode > 1) {
    return platform::Fail("diff failed (" + r->Describe() + "): " + r->Output);
  }
  UnifiedDiff out{.Text = r->Output};
  int lineNo = 0;
  for (std::string_view line : platform::SplitLines(out.Text)) {
    // Colour codes come first on a terminal; the counts are taken on the
    // plain marks after them.
    while (line.starts_with("\x1b[")) {
      // Each turn cuts one sequence up to its 'm', so "\x1b[32m+x" is counted as "+x". Only the
      // view moves and Text keeps its colours. A sequence without an 'm' ends the loop, which
      // would otherwise never finish.
      size_t m = line.find('m');
      if (m == std::string_view::npos) break;
      line.remove_prefix(m + 1);
    }
    // The two header lines start with the same marks, so they are skipped by position. Going by
    // their text would miss a removed line "-- x", which appears as "--- x".
    if (++lineNo > 2) {
      if (line.starts_with("+")) ++out.Added;
      if (line.starts_with("-")) ++out.Removed;
    }
  }
  return out;
}

}  // namespace tesk::copy
