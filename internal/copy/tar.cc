/*
 * Writes and reads tar archives in blocks of 512 bytes. When writing, an entry becomes a
 * checksummed header, with an extended header before it if its fields do not fit, and padded data
 * after it; the bytes go to the sink through put, so callers can Add without checking and look at
 * the result of Finish. ReadTar walks an archive in memory with one offset and gathers extended
 * names and values until the entry they describe arrives. The entries it returns view their data
 * in the caller's buffer, which must outlive them.
 */
#include "internal/copy/tar.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/tree.h"
#include "internal/platform/utf8.h"

namespace tesk::copy {
namespace {

constexpr size_t kBlock = 512;

// Offsets of the ustar header's fields.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100, kModeLen = 8;
constexpr size_t kUid = 108, kGid = 116, kIdLen = 8;
constexpr size_t kSize = 124, kSizeLen = 12;
constexpr size_t kMtime = 136, kMtimeLen = 12;
constexpr size_t kChksum = 148, kChksumLen = 8;
constexpr size_t kTypeflag = 156;
constexpr size_t kLinkname = 157, kLinknameLen = 100;
constexpr size_t kMagic = 257;
constexpr size_t kVersion = 263;
constexpr size_t kUname = 265, kGname = 297;
constexpr size_t kPrefix = 345, kPrefixLen = 155;

// Leaves the field's last byte alone, so the block must start out zeroed, as it does in header.
// Mode 0644 in a field of 8 becomes "0000644" and the NUL already there.
void putOctal(std::string& block, size_t at, size_t len, uint64_t value) {
  // len - 1 digits and a NUL; a value too large for them is carried by the
  // extended header and written here as 0.
  std::string digits = fmt::format("{:0{}o}", value, len - 1);
  if (digits.size() > len - 1) digits = std::string(len - 1, '0');
  std::memcpy(block.data() + at, digits.data(), digits.size());
}

// A text as long as the field fills it with no NUL at the end, which cString accepts when reading.
// A longer one is cut, so Add puts the full text in an extended header first.
void putText(std::string& block, size_t at, size_t len, std::string_view text) {
  if (!text.empty()) std::memcpy(block.data() + at, text.data(), std::min(len, text.size()));
}

std::string header(std::string_view name, char type, uint32_t mode, uint64_t size, int64_t mtime,
                   std::string_view link, std::string_view prefix) {
  std::string block(kBlock, '\0');
  putText(block, kName, kNameLen, name);
  putText(block, kPrefix, kPrefixLen, prefix);
  putOctal(block, kMode, kModeLen, mode & 07777);
  putOctal(block, kUid, kIdLen, 0);
  putOctal(block, kGid, kIdLen, 0);
  putOctal(block, kSize, kSizeLen, size);
  // A negative time cast to unsigned would become a huge number, so it is written as 0.
  putOctal(block, kMtime, kMtimeLen, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  block[kTypeflag] = type;
  putText(block, kLinkname, kLinknameLen, link);
  // Six bytes include the NUL after "ustar", by which ReadTar tells a POSIX header from GNU's own
  // and trusts the prefix field.
  std::memcpy(block.data() + kMagic, "ustar", 6);
  std::memcpy(block.data() + kVersion, "00", 2);
  putText(block, kUname, 32, "root");
  putText(block, kGname, 32, "root");
  // The checksum is the sum of the header's bytes with its own field counted as blanks, so the
  // blanks must be in place before summing. The sum is at most 512 * 255 = 130560, octal 377000,
  // so six digits are enough; a NUL and the last blank complete the field.
  std::memset(block.data() + kChksum, ' ', kChksumLen);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::string digits = fmt::format("{:06o}", sum);
  std::memcpy(block.data() + kChksum, digits.data(), 6);
  block[kChksum + 6] = '\0';
  return block;
}

// One "LEN key=value\n" record, LEN counting the whole record.
std::string paxRecord(std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;  // blank, '=', newline
  // The length counts its own digits, so it is searched for upwards. With a body of 99 the search
  // starts at 100 and stops at 102, which is 99 plus three digits.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return fmt::format("{} {}={}\n", len, key, value);
}

// The outer modulo gives no padding, instead of a whole block, when the size is already a multiple
// of 512. A size of 1000 gets 24 bytes.
std::string padding(size_t size) { return std::string((kBlock - size % kBlock) % kBlock, '\0'); }

// Reads both spellings of a number: base-256 when the first byte has its top bit set, otherwise
// octal digits with blanks before and blanks or NULs after. A field holding nothing but those is
// 0.
platform::Result<uint64_t> readNumber(std::string_view field, std::string_view what) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    // base-256: a positive value in the remaining bytes
    if (static_cast<unsigned char>(field[0]) != 0x80) {
      return platform::Fail(fmt::format("tar: negative or oversized {}", what));
    }
    uint64_t v = 0;
    for (size_t i = 1; i < field.size(); ++i) {
      // Checked before the shift, so no bits are lost and the result stays below 2^63, where it
      // also fits an int64_t. The octal loop keeps the same bound with its shift by 60.
      if (v >> 55 != 0) return platform::Fail(fmt::format("tar: {} out of range", what));
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 60 != 0) return platform::Fail(fmt::format("tar: {} out of range", what));
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') {
      return platform::Fail(fmt::format("tar: {} is not an octal number", what));
    }
  }
  if (!any) return uint64_t{0};
  return v;
}

std::string_view cString(std::string_view field) {
  size_t nul = field.find('\0');
  return nul == std::string_view::npos ? field : field.substr(0, nul);
}

// Accepts digits alone, with no sign or blank. Eighteen of them stay below 2^63, so neither the
// sum here nor a later cast to int64_t can overflow.
platform::Result<uint64_t> decimal(std::string_view text, std::string_view what) {
  if (text.empty() || text.size() > 18) return platform::Fail(fmt::format("tar: bad {}", what));
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return platform::Fail(fmt::format("tar: bad {}", what));
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Values from extended headers, held for the entry that follows. An unset one means that the
// entry's own header field counts; mtimeNanos has a meaning only while mtimeSeconds is set.
struct Pax {
  std::optional<std::string> path, linkpath;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtimeSeconds;
  uint32_t mtimeNanos = 0;
};

// Takes one record after another off the front of data. Unknown keys are skipped, and a later
// record of the same key replaces the earlier one.
platform::Result<> readPax(std::string_view data, Pax& pax) {
  while (!data.empty()) {
    size_t blank = data.find(' ');
    if (blank == std::string_view::npos) return platform::Fail("tar: bad extended header record");
    const uint64_t len = TESK_TRY(decimal(data.substr(0, blank), "extended header length"));
    // These bounds come before the read at len - 1 and keep the subtraction below from wrapping.
    // For "12 path=a/b\n" the blank is at 2 and the record is the 8 bytes "path=a/b".
    if (len <= blank + 1 || len > data.size() || data[len - 1] != '\n') {
      return platform::Fail("tar: bad extended header record");
    }
    std::string_view record = data.substr(blank + 1, len - blank - 2);
    data.remove_prefix(len);
    // Split at the first '=', so a value may contain more of them.
    size_t eq = record.find('=');
    if (eq == std::string_view::npos) return platform::Fail("tar: bad extended header record");
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      pax.path = std::string(value);
    } else if (key == "linkpath") {
      pax.linkpath = std::string(value);
    } else if (key == "size") {
      pax.size = TESK_TRY(decimal(value, "size"));
    } else if (key == "mtime") {
      size_t dot = value.find('.');
      const uint64_t secs = TESK_TRY(decimal(value.substr(0, dot), "mtime"));
      pax.mtimeSeconds = static_cast<int64_t>(secs);
      pax.mtimeNanos = 0;
      if (dot != std::string_view::npos) {
        std::string frac(value.substr(dot + 1));
        if (frac.empty() || frac.size() > 30) return platform::Fail("tar: bad mtime");
        // Scales the fraction to nanoseconds: "5" becomes "500000000", and digits past the ninth
        // are dropped without rounding.
        frac.append("000000000").resize(9);
        pax.mtimeNanos = static_cast<uint32_t>(TESK_TRY(decimal(frac, "mtime")));
      }
    }
  }
  return {};
}

bool zeroBlock(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

}  // namespace

// After the first failure the sink is not called again, so its output stops there instead of going
// on with a gap.
void TarWriter::put(std::string_view bytes) {
  if (status_ && !bytes.empty()) status_ = sink_(bytes);
}

void TarWriter::Add(const TarEntry& e) {
  char type = '0';
  uint64_t size = 0;
  switch (e.Type) {
    case EntryType::kFile:
      size = e.Data.size();
      break;
    case EntryType::kDir:
      type = '5';
      break;
    case EntryType::kLink:
      type = '2';
      break;
    case EntryType::kOther:
      return;  // never carried
  }
  // The ustar fields hold most entries; an extended header carries what
  // does not fit (and then the exact time too). Half the bytes of a tree of
  // small files go without it.
  std::string name = e.Path, prefix;
  if (e.Type == EntryType::kDir) name += '/';
  // The search for the cut starts before a directory's closing slash, which would leave an empty
  // name, and no later than byte 155, so the prefix fits. The slash at the cut is not stored: a
  // 180-byte path whose last usable slash is at 120 gives a prefix of 120 bytes and a name of 59.
  if (name.size() > kNameLen) {
    // prefix "/" name, the cut at a slash
    const size_t cut = name.rfind('/', std::min(name.size() - 2, kPrefixLen));
    if (cut != std::string::npos && cut > 0 && name.size() - cut - 1 <= kNameLen) {
      prefix = name.substr(0, cut);
      name = name.substr(cut + 1);
    }
  }
  // A name that could not be split is still too long here. 077777777777 is the largest number of
  // 11 octal digits, 8589934591, one byte short of 8 GiB.
  const bool fits = name.size() <= kNameLen && name.find('\0') == std::string::npos &&
                    (e.Type != EntryType::kLink || e.LinkTarget.size() <= kLinknameLen) &&
                    size <= 077777777777ULL && e.MtimeSeconds >= 0 &&
                    e.MtimeSeconds <= 077777777777LL;
  if (!fits) {
    std::string records = paxRecord("path", e.Path);
    if (e.Type == EntryType::kLink) records += paxRecord("linkpath", e.LinkTarget);
    records += paxRecord("mtime", fmt::format("{}.{:09}", e.MtimeSeconds, e.MtimeNanos));
    if (size > 077777777777ULL) records += paxRecord("size", std::to_string(size));
    // The extended header is itself an entry, of type 'x' with the records as its data, and
    // applies to the next one, so it must come directly before the real header.
    put(header("././@PaxHeader", 'x', 0644, records.size(), e.MtimeSeconds, "", ""));
    put(records);
    put(padding(records.size()));
    // The path record now holds the whole path, so a split made above is dropped and the name
    // field keeps just the first 100 bytes.
    prefix.clear();
    name = e.Path.substr(0, kNameLen);
  }
  put(header(name, type, e.Mode, size, e.MtimeSeconds,
             e.Type == EntryType::kLink ? std::string_view(e.LinkTarget).substr(0, kLinknameLen)
                                        : std::string_view(),
             prefix));
  if (size > 0) {
    put(e.Data);
    put(padding(size));
  }
}

platform::Result<> TarWriter::Finish() {
  put(std::string(2 * kBlock, '\0'));
  return status_;
}

platform::Result<std::vector<TarEntry>> ReadTar(std::string_view stream) {
  std::vector<TarEntry> out;
  Pax pax;
  std::optional<std::string> longName, longLink;
  size_t at = 0;
  bool ended = false;
  while (at < stream.size()) {
    if (stream.size() - at < kBlock) return platform::Fail("tar: archive ends inside a header");
    std::string_view block = stream.substr(at, kBlock);
    at += kBlock;
    // The first zero block ends the walk; what follows it is not looked at.
    if (zeroBlock(block)) {
      ended = true;
      break;
    }
    const uint64_t stored = TESK_TRY(readNumber(block.substr(kChksum, kChksumLen), "checksum"));
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      sum +=
          (i >= kChksum && i < kChksum + kChksumLen) ? ' ' : static_cast<unsigned char>(block[i]);
    }
    if (sum != stored) return platform::Fail("tar: header checksum mismatch");
    // Five letters are compared because GNU's own headers have a blank, not a NUL, after them.
    if (block.substr(kMagic, 5) != "ustar") return platform::Fail("tar: not a ustar header");
    const char type = block[kTypeflag];
    uint64_t size = TESK_TRY(readNumber(block.substr(kSize, kSizeLen), "size"));
    const bool meta = type == 'x' || type == 'g' || type == 'L' || type == 'K';
    // A size from an extended header belongs to the entry it describes. Another header in between,
    // such as a GNU long name, has its own size field, and using the wrong one would put the
    // offset out of step.
    if (!meta && pax.size) size = *pax.size;
    // Entries that carry no data whatever their size field says.
    if (type == '5' || type == '2' || type == '3' || type == '4' || type == '6') size = 0;
    // Compared with what is left, since at + size could wrap around for a huge size.
    if (size > stream.size() - at) return platform::Fail("tar: archive ends inside an entry");
    std::string_view data = stream.substr(at, size);
    at += size;
    const size_t pad = padding(size).size();
    if (pad > stream.size() - at) return platform::Fail("tar: archive ends inside an entry");
    at += pad;
    if (type == 'x') {
      TESK_TRY_VOID(readPax(data, pax));
      continue;
    }
    // Archive-wide headers are passed over, so their values have no effect on the entries.
    if (type == 'g') continue;
    if (type == 'L' || type == 'K') {
      (type == 'L' ? longName : longLink) = std::string(cString(data));
      continue;
    }
    TarEntry e;
    // An extended header's path wins over a GNU long name, which wins over the header's own
    // fields. The checks below apply to whichever was chosen.
    if (pax.path) {
      e.Path = *pax.path;
    } else if (longName) {
      e.Path = *longName;
    } else {
      // GNU's own headers keep other fields where POSIX has the prefix.
      std::string_view prefix = block.substr(kMagic, 6) == std::string_view("ustar\0", 6)
                                    ? cString(block.substr(kPrefix, kPrefixLen))
                                    : std::string_view();
      std::string_view name = cString(block.substr(kName, kNameLen));
      e.Path = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
    }
    while (e.Path.size() > 1 && e.Path.back() == '/') e.Path.pop_back();
    if (!platform::ValidRelativePath(e.Path) || !platform::ValidUTF8(e.Path)) {
      return platform::Fail(
          fmt::format("tar: unsafe or invalid path {}", platform::EscapeInvalidUTF8(e.Path)));
    }
    e.Mode =
        static_cast<uint32_t>(TESK_TRY(readNumber(block.substr(kMode, kModeLen), "mode")) & 07777);
    e.MtimeSeconds =
        pax.mtimeSeconds
            ? *pax.mtimeSeconds
            : static_cast<int64_t>(TESK_TRY(readNumber(block.substr(kMtime, kMtimeLen), "mtime")) &
                                   0x7fffffffffffffffULL);
    e.MtimeNanos = pax.mtimeSeconds ? pax.mtimeNanos : 0;
    switch (type) {
      // '0' and the older NUL both mark a regular file, and '7', a contiguous file, is read as
      // one.
      case '0':
      case '\0':
      case '7':
        e.Type = EntryType::kFile;
        e.Data = data;
        break;
      case '5':
        e.Type = EntryType::kDir;
        break;
      case '2':
        e.Type = EntryType::kLink;
        e.LinkTarget = pax.linkpath ? *pax.linkpath
                       : longLink   ? *longLink
                                    : std::string(cString(block.substr(kLinkname, kLinknameLen)));
        if (e.LinkTarget.empty() || e.LinkTarget.find('\0') != std::string::npos) {
          return platform::Fail(fmt::format("tar: link {} has no target", e.Path));
        }
        break;
      case '3':
      case '4':
      case '6':
        e.Type = EntryType::kOther;
        break;
      case '1':
        return platform::Fail(fmt::format("tar: hard link {} is not supported", e.Path));
      default:
        return platform::Fail(fmt::format("tar: entry {} of unsupported type {}", e.Path,
                                          platform::EscapeInvalidUTF8(std::string(1, type))));
    }
    out.push_back(std::move(e));
    // Cleared once the entry is stored; otherwise its name, size or time would carry over to the
    // next one.
    pax = Pax{};
    longName.reset();
    longLink.reset();
  }
  // Without a zero block the stream may have been cut between two entries, which the bounds checks
  // above cannot notice.
  if (!ended) return platform::Fail("tar: archive ends without its end blocks");
  return out;
}

}  // namespace tesk::copy
