/*
 * Checks the text and byte formats that carry a copy between host and guest: tar streams, the
 * guest's listing records, NUL-ended name lists, the space estimate and the digest of a git index.
 * Most cases build their input in memory with archive() or record(), hand it to the parser and
 * compare fields or expect a refusal. Two go further and run the real tools: GNU tar reads and
 * writes archives in a scratch directory, and git changes an index in a scratch repository. Those
 * two need tar and git to be installed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/copy/git_index.h"
#include "internal/copy/guest_lines.h"
#include "internal/copy/listing.h"
#include "internal/copy/tar.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "tests/unit/support.h"

namespace tesk::copy {
namespace {

// Gathers the writer's output in one string through a sink that reports success each time. Finish
// must come before the return, since it completes the archive: the damage cases below cut off its
// last 1024 bytes to get a stream without an end.
std::string archive(const std::vector<TarEntry>& entries) {
  std::string out;
  TarWriter w([&](std::string_view b) -> platform::Result<> {
    out.append(b);
    return {};
  });
  for (const TarEntry& e : entries) w.Add(e);
  EXPECT_TRUE(w.Finish());
  return out;
}

TEST(TarTest, WhatIsWrittenReadsBackExactly) {
  // 17 bytes past a multiple of 512, so the last data block is padded with 495 bytes that must not
  // come back as data.
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  // 215 bytes in all, yet it fits ustar's two fields when split at the slash: 120 in the prefix
  // (at most 155) and 94 in the name (at most 100).
  const std::string longName = std::string(120, 'n') + "/" + std::string(90, 'm') + ".txt";
  // 153 bytes, more than the 100 of ustar's link field.
  const std::string longTarget = "../" + std::string(150, 't');
  // The name of 300 p's has no slash to split at and fits no ustar field. The q and r name does
  // fit, close to the limits: 150 bytes of prefix and 99 of name.
  const std::vector<TarEntry> in = {
      {.Path = "dir", .Type = EntryType::kDir, .Mode = 0750, .MtimeSeconds = 1700000000},
      {.Path = "dir/empty", .Type = EntryType::kFile, .Mode = 0600, .MtimeSeconds = 5},
      {.Path = "dir/big",
       .Type = EntryType::kFile,
       .Mode = 0755,
       .MtimeSeconds = 7,
       .MtimeNanos = 123456789,
       .Data = big},
      {.Path = longName, .Type = EntryType::kFile, .Mode = 0644, .Data = "héllo\n"},
      {.Path = std::string(300, 'p'),
       .Mode = 0644,
       .MtimeSeconds = 9,
       .MtimeNanos = 5,
       .Data = "pax"},
      {.Path = std::string(150, 'q') + "/" + std::string(99, 'r'), .Mode = 0600, .Data = "split"},
      {.Path = "link", .Type = EntryType::kLink, .Mode = 0777, .LinkTarget = longTarget},
  };
  const std::string stream = archive(in);
  auto out = ReadTar(stream);
  ASSERT_TRUE(out) << out.error().Message;
  ASSERT_EQ(out->size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(in[i].Path);
    EXPECT_EQ((*out)[i].Path, in[i].Path);
    EXPECT_EQ((*out)[i].Type, in[i].Type);
    // A link's mode is left out of the comparison, so the reader may report something other than
    // 0777.
    if (in[i].Type != EntryType::kLink) {
      EXPECT_EQ((*out)[i].Mode, in[i].Mode);
    }
    EXPECT_EQ((*out)[i].MtimeSeconds, in[i].MtimeSeconds);
    // The exact time travels only with an extended header, which names
    // that do not fit in the ustar fields get.
    if (in[i].Path.size() > 255) {
      // Of the entries above, just the 300-byte name gets here; the nanoseconds of dir/big are not
      // compared.
      EXPECT_EQ((*out)[i].MtimeNanos, in[i].MtimeNanos);
    }
    EXPECT_EQ((*out)[i].LinkTarget, in[i].LinkTarget);
    EXPECT_EQ((*out)[i].Data, in[i].Data);
  }
}

// archive() writes these paths without complaint, so it is the reader that refuses them. Spellings
// that stay inside the directory, such as "a//b" and "./a", are refused as well as those that
// climb out of it.
TEST(TarTest, RefusesPathsOutsideTheDirectory) {
  for (const char* path : {"../x", "/etc/passwd", "a/../../b", "a//b", "./a", ".", "..", "a/./b"}) {
    SCOPED_TRACE(path);
    auto out = ReadTar(archive({{.Path = path, .Data = "x"}}));
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Message.find("unsafe or invalid path"), std::string::npos);
  }
  // The byte 0xff occurs nowhere in valid UTF-8.
  auto badUTF8 = ReadTar(archive({{.Path = "a\xff", .Data = "x"}}));
  EXPECT_FALSE(badUTF8);
}

TEST(TarTest, RefusesDamagedArchives) {
  // One 512-byte header, then 700 bytes of data padded to 1024, then the end of the archive. The
  // cuts below are measured from this layout.
  const std::string good = archive({{.Path = "f", .Mode = 0644, .Data = std::string(700, 'a')}});
  const std::string longGood = archive({{.Path = std::string(300, 'l'), .Data = "x"}});
  struct Case {
    const char* name;
    std::string data;
  };
  std::string badSum = good;
  // Byte 10 lies in the name field but after the NUL that ends "f", so the name still reads the
  // same and the checksum alone gives the change away.
  badSum[10] ^= 1;  // the ustar header's name
  std::string hardLink = archive({{.Path = "f", .Data = ""}});
  // Retype the ustar header as a hard link, keeping its checksum right.
  hardLink[156] = '1';
  unsigned sum = 0;
  // The checksum field, bytes 148 to 155, counts as eight spaces while the header is summed.
  for (size_t i = 0; i < 512; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(hardLink[i]);
  // Six octal digits and a NUL. The sum is at most 512 * 255 = 130560, below 8^6 = 262144, so six
  // digits are enough. With a stale sum the case would be refused for its checksum and say nothing
  // about hard links.
  std::snprintf(hardLink.data() + 148, 8, "%06o", sum);
  const std::vector<Case> cases = {
      {"checksum", badSum},
      {"cut inside the data", good.substr(0, 512 + 100)},
      {"cut inside the ustar header", good.substr(0, 200)},
      {"cut inside an extended header", longGood.substr(0, 512 + 200)},
      {"no end of archive", good.substr(0, good.size() - 1024)},
      {"hard link", hardLink},
      {"not ustar", std::string(512, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadTar(c.data));
  }
}

// The archives GNU tar makes as the guest's fetch line asks, and the ones
// tesk writes for the guest's tar to unpack.
TEST(TarTest, AgreesWithGNUTar) {
  test::ScratchDir dir("tesk-tar");
  // The last component has 120 bytes, more than ustar's name field holds, so tar has to put this
  // path in an extended header.
  const std::string deep = std::string(110, 'd') + "/" + std::string(120, 'f');
  ASSERT_TRUE(platform::MakeDirs(dir / "src/" + std::string(110, 'd')));
  ASSERT_TRUE(platform::WriteFile(dir / "src/" + deep, "deep\n", 0640));
  ASSERT_TRUE(platform::WriteFile(dir / "src/empty", "", 0600));
  ASSERT_TRUE(platform::Symlink("somewhere/else", dir / "src/link"));
  ASSERT_TRUE(platform::WriteFile(dir / "list", deep + '\0' + "empty" + '\0' + "link" + '\0'));
  // --null has to stand before -T to apply to that list. --hard-dereference stores hard-linked
  // files with their data, because ReadTar refuses hard link entries.
  platform::Command tar{
      .Program = "tar",
      .Args = {"-C", dir / "src", "-c", "--null", "--no-recursion", "--hard-dereference",
               "--format=pax", "-T", dir / "list", "-f", dir / "out.tar"}};
  auto r = platform::RunCommandChecked(tar);
  ASSERT_TRUE(r) << r.error().Message;
  auto data = platform::ReadFile(dir / "out.tar");
  ASSERT_TRUE(data);
  auto entries = ReadTar(*data);
  ASSERT_TRUE(entries) << entries.error().Message;
  // The list names no directories and tar adds none by itself, so there are three entries, in the
  // list's order.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Path, deep);
  EXPECT_EQ((*entries)[0].Data, "deep\n");
  EXPECT_EQ((*entries)[0].Mode, 0640u);
  EXPECT_EQ((*entries)[1].Path, "empty");
  EXPECT_EQ((*entries)[2].Type, EntryType::kLink);
  EXPECT_EQ((*entries)[2].LinkTarget, "somewhere/else");

  // Covers both ways to store a long path: 150 x's after "d/" exceed the name field, while 120 n's
  // and 90 m's split at the slash into prefix and name.
  ASSERT_TRUE(platform::WriteFile(
      dir / "ours.tar",
      archive({{.Path = "d", .Type = EntryType::kDir, .Mode = 0755},
               {.Path = "d/" + std::string(150, 'x'),
                .Mode = 0751,
                .MtimeSeconds = 1000000000,
                .Data = "content"},
               {.Path = std::string(120, 'n'), .Type = EntryType::kDir, .Mode = 0755},
               {.Path = std::string(120, 'n') + "/" + std::string(90, 'm'),
                .Mode = 0644,
                .Data = "split"}})));
  ASSERT_TRUE(platform::MakeDirs(dir / "out"));
  auto x = platform::RunCommandChecked(
      {.Program = "tar", .Args = {"-x", "-C", dir / "out", "-f", dir / "ours.tar"}});
  ASSERT_TRUE(x) << x.error().Message;
  auto content = platform::ReadFile(dir / "out/d/" + std::string(150, 'x'));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "content");
  auto split =
      platform::ReadFile(dir / "out/" + std::string(120, 'n') + "/" + std::string(90, 'm'));
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, "split");
  auto st = platform::Stat(dir / "out/d/" + std::string(150, 'x'));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mtime, 1000000000);
}

// Builds one listing record: the fields, a space, the path, NUL, the target, NUL. Without a target
// two NULs end it, so record("f 644 5 1 1 1", "x") gives "f 644 5 1 1 1 x\0\0".
std::string record(std::string_view fields, std::string_view path, std::string_view target = "") {
  std::string r(fields);
  r += ' ';
  r += path;
  r += '\0';
  r += target;
  r += '\0';
  return r;
}

// The first copy's room on the guest's disk, from the walk's sizes alone:
// 4 KiB blocks, rounded up for a file's data, one block for every entry's
// own, and 64 KiB more; only regular files count their size.
TEST(GuestLinesTest, CopyRoomCountsBlocksOfFilesAndEntries) {
  auto entry = [](mode_t mode, off_t size) {
    platform::TreeEntry e{.Path = "p", .Status = {}};
    e.Status.st_mode = mode;
    e.Status.st_size = size;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<platform::TreeEntry> entries;
    uint64_t kib;
  };
  // In KiB, "a block and a byte" is 64 + 4 for the entry + 8 for two blocks = 76. In "several",
  // 10000 bytes take three blocks, hence the 12.
  const Case cases[] = {
      {"empty tree", {}, 64},
      {"a directory", {entry(S_IFDIR | 0755, 4096)}, 68},
      {"an empty file", {entry(S_IFREG | 0644, 0)}, 68},
      {"one byte", {entry(S_IFREG | 0644, 1)}, 72},
      {"one block", {entry(S_IFREG | 0644, 4096)}, 72},
      {"a block and a byte", {entry(S_IFREG | 0644, 4097)}, 76},
      {"a link's size does not count", {entry(S_IFLNK | 0777, 9000)}, 68},
      {"several", {entry(S_IFDIR | 0755, 0), entry(S_IFREG | 0600, 10000)}, 64 + 4 + 4 + 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CopyRoomKiB(c.entries), c.kib);
  }
}

// The free space a first copy that did not fit reports; anything else is 0.
TEST(GuestLinesTest, ReportedFreeKiBReadsTheCopysLine) {
  EXPECT_EQ(ReportedFreeKiB("tesk-space 1234\n"), 1234u);
  // A reported 0 and a missing report give the same result, so a caller cannot tell them apart.
  EXPECT_EQ(ReportedFreeKiB("tesk-space 0\n"), 0u);
  EXPECT_EQ(ReportedFreeKiB(""), 0u);
  EXPECT_EQ(ReportedFreeKiB("no space 1234\n"), 0u);
  EXPECT_EQ(ReportedFreeKiB(" tesk-space 1234\n"), 0u);
}

// Every name, the empty one too, is ended by a NUL byte, as xargs -0 and
// tar --null read them.
TEST(GuestLinesTest, NulListEndsEachName) {
  using namespace std::string_literals;
  EXPECT_EQ(NulList({}), "");
  // The s suffix keeps the NULs; as a plain C string the expected text would end after "a".
  EXPECT_EQ(NulList({"a", "b c"}), "a\0b c\0"s);
  EXPECT_EQ(NulList({""}), "\0"s);
}

TEST(ListingTest, ReadsTheGuestsRecords) {
  // The path is whatever follows the sixth field up to the NUL, so spaces and newlines in it are
  // kept. The directory "a b" comes after its own child, which the parser accepts.
  const std::string text = record("f 644 5 1.5 2.5 10", "a b/c\nd") +
                           record("l 777 3 1.0 1.0 11", "ln", "../t") +
                           record("d 755 4096 1 1 12", "a b") + record("p 644 0 1 1 13", "fifo");
  auto out = ParseListing(text);
  ASSERT_TRUE(out) << out.error().Message;
  ASSERT_EQ(out->size(), 4u);
  EXPECT_EQ(out->at("a b/c\nd").Type, EntryType::kFile);
  EXPECT_EQ(out->at("a b/c\nd").Mode, 0644u);
  EXPECT_EQ(out->at("ln").LinkTarget, "../t");
  EXPECT_EQ(out->at("fifo").Type, EntryType::kOther);
  EXPECT_EQ(out->at("fifo").Kind, 'p');
  EXPECT_NE(out->at("a b/c\nd").Stamp, out->at("ln").Stamp);
}

TEST(ListingTest, RefusesBadRecords) {
  struct Case {
    const char* name;
    std::string text;
  };
  // In "twice" the two records differ in their last field, yet the repeated path is enough to
  // refuse the listing. 0xc3 opens a two-byte UTF-8 sequence that never ends.
  const std::vector<Case> cases = {
      {"parent path", record("f 644 5 1 1 1", "../x")},
      {"absolute", record("f 644 5 1 1 1", "/x")},
      {"dot component", record("f 644 5 1 1 1", "a/./x")},
      {"not UTF-8", record("f 644 5 1 1 1", "\xc3")},
      {"unknown kind", record("z 644 5 1 1 1", "x")},
      {"mode not octal", record("f 6x8 5 1 1 1", "x")},
      {"short", record("f 644 5", "x")},
      {"twice", record("f 644 5 1 1 1", "x") + record("f 644 5 1 1 2", "x")},
      {"unterminated", "f 644 5 1 1 1 x"},
      {"link without target", record("l 777 1 1 1 1", "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseListing(c.text));
  }
}

class GitIndexTest : public ::testing::Test {
 protected:
  std::string git(std::vector<std::string> args) {
    // These options must precede the subcommand. The name and email let commit work on a machine
    // without a git identity.
    args.insert(args.begin(), {"-C", repo_.path(), "-c", "user.name=t", "-c", "user.email=t@t"});
    auto r = platform::RunCommandChecked({.Program = "git",
                                          .Args = args,
                                          .In = platform::Stream::Null(),
                                          .Out = platform::Stream::Capture(),
                                          .Err = platform::Stream::Capture()});
    EXPECT_TRUE(r) << r.error().Message;
    return r.value_or("");
  }
  std::string digest() {
    auto data = platform::ReadFile(repo_ / ".git/index");
    EXPECT_TRUE(data);
    auto d = GitIndexDigest(data.value_or(""));
    EXPECT_TRUE(d);
    return d.value_or("");
  }
  test::ScratchDir repo_{"tesk-index"};
};

// git status rewrites the index with fresh status data of the files it
// checked; what is staged is the same, and so is the digest.
TEST_F(GitIndexTest, DigestFollowsWhatIsStagedOnly) {
  git({"init", "-q"});
  ASSERT_TRUE(platform::WriteFile(repo_ / "a.txt", "one\n"));
  ASSERT_TRUE(platform::MakeDirs(repo_ / "sub"));
  ASSERT_TRUE(platform::WriteFile(repo_ / "sub/b.txt", "two\n"));
  git({"add", "."});
  git({"commit", "-q", "-m", "first"});
  const std::string committed = digest();
  const std::string before = *platform::ReadFile(repo_ / ".git/index");
  // Give a file another time, not other bytes: git status refreshes its
  // entry.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo_ / "a.txt").c_str(), times, 0), 0);
  git({"status", "--porcelain"});
  // Proves that git status did rewrite the file; without this the equal digests below could come
  // from an untouched index.
  EXPECT_NE(*platform::ReadFile(repo_ / ".git/index"), before);
  EXPECT_EQ(digest(), committed);

  ASSERT_TRUE(platform::WriteFile(repo_ / "a.txt", "changed\n"));
  git({"add", "a.txt"});
  EXPECT_NE(digest(), committed);
  // Version 4 stores paths in a compressed form, so equal digests across versions show that the
  // digest follows the entries and not the file's layout.
  git({"update-index", "--index-version", "4"});
  const std::string v4 = digest();
  git({"update-index", "--index-version", "2"});
  EXPECT_EQ(digest(), v4);
}

TEST(GitIndexDigestTest, NotAnIndex) {
  EXPECT_FALSE(GitIndexDigest(""));
  EXPECT_FALSE(GitIndexDigest("DIRC\0\0\0\x09"));
  // The explicit length keeps the NULs: a signature, version 2 and a count of 5 entries, none of
  // which follow.
  EXPECT_FALSE(GitIndexDigest(std::string("DIRC\0\0\0\x02\0\0\0\x05", 12)));
  EXPECT_TRUE(IsGitIndex(".git/index"));
  EXPECT_TRUE(IsGitIndex("vendor/lib/.git/index"));
  // ".git" must be a whole path component, not the tail of one.
  EXPECT_FALSE(IsGitIndex("x.git/index"));
}

}  // namespace
}  // namespace tesk::copy
