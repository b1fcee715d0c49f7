// The readers of what a guest sends back from its copy, over arbitrary
// bytes: the tar stream of changed entries, the listing and git's index.
// Each gives a value or an error, never a crash; every path that reads is
// one an apply may write (relative, no "..", UTF-8); an archive that reads
// is written again and reads back the same; and the comparison with a copy's
// record takes whatever the readers accept.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/copy/changes.h"
#include "internal/copy/git_index.h"
#include "internal/copy/listing.h"
#include "internal/copy/tar.h"
#include "internal/platform/tree.h"
#include "internal/platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tesk;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the split between a listing and an archive, so
  // both readers see every input and the comparison sees both at once.
  size_t split = size == 0 ? 0 : (static_cast<unsigned char>(input[0]) * size) / 256;
  std::string_view listingText = input.substr(0, split), tarText = input.substr(split);

  auto tar = copy::ReadTar(input);
  if (tar) {
    std::string again;
    copy::TarWriter w([&](std::string_view b) -> platform::Result<> {
      again.append(b);
      return {};
    });
    for (const copy::TarEntry& e : *tar) {
      if (!platform::ValidRelativePath(e.Path) || !platform::ValidUTF8(e.Path)) __builtin_trap();
      w.Add(e);
    }
    if (!w.Finish()) __builtin_trap();
    auto back = copy::ReadTar(again);
    if (!back) __builtin_trap();
    size_t i = 0;
    for (const copy::TarEntry& e : *tar) {
      if (e.Type == copy::EntryType::kOther) continue;  // never written
      if (i >= back->size()) __builtin_trap();
      const copy::TarEntry& b = (*back)[i++];
      if (b.Path != e.Path || b.Type != e.Type || b.Data != e.Data ||
          b.LinkTarget != e.LinkTarget || b.Mode != e.Mode)
        __builtin_trap();
    }
    if (i != back->size()) __builtin_trap();
  }
  (void)copy::GitIndexDigest(input);

  auto listing = copy::ParseListing(listingText);
  auto fetched = copy::ReadTar(tarText);
  if (listing) {
    for (const auto& [path, e] : *listing) {
      if (!platform::ValidRelativePath(path) || !platform::ValidUTF8(path)) __builtin_trap();
    }
    copy::CopyState state;
    state.Entries["a"] = copy::CopyEntry{.Host = {.Type = copy::EntryType::kDir, .Mode = 0755},
                                         .Stamp = "d 755 4096 1 1 1"};
    state.Entries["a/b"] =
        copy::CopyEntry{.Host = {.Mode = 0644, .Digest = "x"}, .Stamp = "f 644 1 1 1 2"};
    const std::vector<copy::TarEntry> none;
    copy::GuestChanges g = copy::CompareGuest(state, *listing, fetched ? *fetched : none);
    (void)copy::Conflicts(state, g.Changes, {});
    (void)copy::PlanPush(state, {}, g);
  }
  return 0;
}
