// The overlay disk and the record of the base image it was created on.
#include "internal/vm/overlay.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/logging/logger.h"
#include "internal/platform/digest.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace tesk::vm {
namespace {

using platform::Result;

Result<> createOverlay(const config::Paths& paths) {
  logging::Info("Creating overlay image backed by base image...");
  platform::Command cmd{
      .Program = "qemu-img",
      .Args = {"create", "-f", "qcow2", "-F", "qcow2", "-b", paths.AbsolutePath(paths.BaseImage),
               paths.AbsolutePath(paths.Overlay)},
      .In = platform::Stream::Null(),
      .Out = platform::Stream::Capture(),
      .Err = platform::Stream::Capture(),
      .FileMask = platform::kPrivateFiles};
  auto r = platform::RunCommand(cmd);
  // Not started: there is no output, so its place in the message is empty.
  if (!r) return platform::Wrap("failed to create overlay: ", r.error());
  if (!r->Ok())
    return platform::Fail("failed to create overlay: " + r->Output + ": " + r->Describe());
  return {};
}

// The overlay records which base image it was created on, in a file beside
// it: the image's SHA-256 and the device, inode, size and modification time
// its file had when that was taken. While the file keeps them, a start reads
// nothing more. Once they change (a touch, a copy, a move to another disk
// and back, a restore from a backup) the start reads the image again: the
// same content keeps the overlay and refreshes the record; only other
// content (a rebuild, another image put in its place) replaces the overlay.
// A record without this header holds the metadata line alone; a start that
// finds the same file rewrites it whole.
constexpr std::string_view kRecordHeader = "tesk base image record 2\n";
// The record is a few short lines: anything larger is not one and is not
// read in.
constexpr size_t kRecordLimit = 4096;

std::string overlayRecordPath(const config::Paths& paths) { return paths.Overlay + ".base"; }

struct BaseMeta {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtimeSec = 0, mtimeNsec = 0;
  bool operator==(const BaseMeta&) const = default;
};

BaseMeta metaOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
          st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::string metaLine(const BaseMeta& m) {
  return fmt::format("device={} inode={} size={} mtime={}.{:09}\n", m.device, m.inode, m.size,
                     m.mtimeSec, m.mtimeNsec);
}

std::string recordText(const platform::FileDigest& d) {
  return std::string(kRecordHeader) + "sha256=" + d.SHA256 + "\n" + metaLine(metaOf(d.Status));
}

struct BaseRecord {
  bool metadataOnly = false;  // the metadata line alone, no digest
  BaseMeta meta;
  std::string sha256;
};

// A metadata line exactly as metaLine writes it.
std::optional<BaseMeta> parseMeta(std::string_view line) {
  BaseMeta m;
  const std::string text(line);
  unsigned long long dev = 0, ino = 0;
  long long size = 0, sec = 0, nsec = 0;
  if (std::sscanf(text.c_str(), "device=%llu inode=%llu size=%lld mtime=%lld.%lld", &dev, &ino,
                  &size, &sec, &nsec) != 5) {
    return std::nullopt;
  }
  m = {dev, ino, size, sec, nsec};
  if (metaLine(m) != text) return std::nullopt;
  return m;
}

std::optional<BaseRecord> parseRecord(std::string_view text) {
  BaseRecord rec;
  if (!text.starts_with(kRecordHeader)) {
    auto meta = parseMeta(text);
    if (!meta) return std::nullopt;
    return BaseRecord{.metadataOnly = true, .meta = *meta};
  }
  text.remove_prefix(kRecordHeader.size());
  constexpr std::string_view kSum = "sha256=";
  const size_t nl = text.find('\n');
  if (!text.starts_with(kSum) || nl != kSum.size() + 64) return std::nullopt;
  rec.sha256 = std::string(text.substr(kSum.size(), 64));
  if (!std::ranges::all_of(
          rec.sha256, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  auto meta = parseMeta(text.substr(nl + 1));
  if (!meta) return std::nullopt;
  rec.meta = *meta;
  return rec;
}

enum class OverlayBase { kNoOverlay, kUnrecorded, kSame, kOther };

struct BaseCheck {
  OverlayBase state = OverlayBase::kUnrecorded;
  // The image's digest when it had to be read; with kSame, the record is to
  // be rewritten with it (refreshed metadata, or a metadata-only record
  // made whole).
  std::optional<platform::FileDigest> digest;
  bool rewrite = false;
};

// Compares the overlay's record with the base image as it is now. A record
// that is missing or cannot be read counts as none: the overlay is kept.
// `tell` prints a line before the image is read in full.
Result<BaseCheck> overlayBase(const config::Paths& paths, bool tell) {
  if (auto st = platform::Stat(paths.Overlay); !st && platform::IsNotFound(st.error())) {
    return BaseCheck{.state = OverlayBase::kNoOverlay};
  }
  auto st = platform::Stat(paths.BaseImage);
  auto text = platform::ReadSmallFile(overlayRecordPath(paths), kRecordLimit);
  std::optional<BaseRecord> rec = text ? parseRecord(*text) : std::nullopt;
  if (!st || !rec) return BaseCheck{.state = OverlayBase::kUnrecorded};
  const BaseMeta now = metaOf(*st);
  if (rec->metadataOnly) {
    // Metadata alone cannot tell a copy from a rebuild: the same file (a
    // touch changes only its time) is the same image, any other is not.
    const bool same = rec->meta.device == now.device && rec->meta.inode == now.inode &&
                      rec->meta.size == now.size;
    return BaseCheck{.state = same ? OverlayBase::kSame : OverlayBase::kOther, .rewrite = same};
  }
  if (rec->meta == now) return BaseCheck{.state = OverlayBase::kSame};
  if (tell) {
    logging::Info(
        "The base image's file has changed since the overlay was created: comparing its "
        "content...");
  }
  auto digest = platform::DigestFile(paths.BaseImage);
  if (!digest) return platform::Wrap("failed to read the base image", digest.error());
  const bool same = digest->SHA256 == rec->sha256;
  return BaseCheck{.state = same ? OverlayBase::kSame : OverlayBase::kOther,
                   .digest = std::move(*digest),
                   .rewrite = same};
}

// Writes the record for the base image, reading it unless `digest` is given.
Result<> recordOverlayBase(const config::Paths& paths, std::optional<platform::FileDigest> digest) {
  if (!digest) digest = TESK_TRY(platform::DigestFile(paths.BaseImage));
  return platform::WriteFileAtomic(overlayRecordPath(paths), recordText(*digest), 0600);
}

// The digest in a record left from an earlier overlay (a reset removes the
// overlay only) while the image still has the metadata it records.
std::optional<platform::FileDigest> digestFromOldRecord(const config::Paths& paths) {
  auto text = platform::ReadSmallFile(overlayRecordPath(paths), kRecordLimit);
  auto st = platform::Stat(paths.BaseImage);
  if (!text || !st) return std::nullopt;
  auto rec = parseRecord(*text);
  if (!rec || rec->metadataOnly || rec->meta != metaOf(*st)) return std::nullopt;
  return platform::FileDigest{.Status = *st, .SHA256 = rec->sha256};
}

// Creates the overlay and records its base image. Without the record a
// later rebuild would go unnoticed, so a failure to write it removes the new
// (still empty) overlay again.
Result<> createRecordedOverlay(const config::Paths& paths,
                               std::optional<platform::FileDigest> digest) {
  if (!digest) digest = digestFromOldRecord(paths);
  (void)platform::Remove(overlayRecordPath(paths));
  TESK_TRY_VOID(createOverlay(paths));
  if (auto r = recordOverlayBase(paths, std::move(digest)); !r) {
    (void)platform::Remove(paths.Overlay);
    return platform::Wrap("failed to record the base image of the overlay", r.error());
  }
  return {};
}

}  // namespace

// An overlay made on another base image reads its unwritten blocks from a
// disk they do not belong to; it is replaced by a fresh one, which is said
// before the boot. An overlay without a record (made before records were
// kept) is kept and adopted.
Result<> PrepareOverlay(const config::Paths& paths) {
  auto check = TESK_TRY(overlayBase(paths, true));
  switch (check.state) {
    case OverlayBase::kNoOverlay:
      return createRecordedOverlay(paths, std::nullopt);
    case OverlayBase::kOther:
      logging::Info(
          "The base image has changed since the overlay was created: the guest's disk "
          "is reset to a fresh overlay");
      if (auto r = platform::Remove(paths.Overlay); !r) {
        return platform::Wrap("failed to remove the outdated overlay", r.error());
      }
      return createRecordedOverlay(paths, std::move(check.digest));
    case OverlayBase::kUnrecorded:
      // Best effort: without a record the overlay is simply kept again.
      if (platform::Exists(paths.BaseImage)) (void)recordOverlayBase(paths, std::nullopt);
      return {};
    case OverlayBase::kSame:
      if (check.rewrite) (void)recordOverlayBase(paths, std::move(check.digest));
      return {};
  }
  return {};
}

bool OverlayOnOtherBase(const config::Paths& paths) {
  auto check = overlayBase(paths, false);
  return check && check->state == OverlayBase::kOther;
}

}  // namespace tesk::vm
