/*
 * Checks how changes made in a guest's copy of a directory are compared with a record, tested for
 * conflicts and applied to the host, and what a later push would send. Each test works on real
 * files in a scratch directory, while the guest is only a made-up listing plus the data fetched
 * for it. The usual path is: write host files, take the copy to fill the record, edit the host,
 * describe the guest, then ask for conflicts, a push plan or an apply. The record is shared by
 * these steps and an apply updates it, so their order matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "internal/copy/changes.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/tree.h"
#include "tests/unit/support.h"

namespace tesk::copy {
namespace {

// One entry of a guest's copy as a test describes it.
struct Guest {
  // Relative to the copied directory, in the same form as the paths of the record, since both are
  // keys of one listing.
  std::string Path;
  EntryType Type = EntryType::kFile;
  uint32_t Mode = 0644;
  // The content for a file, the target for a link; ignored for other types.
  std::string Data;
  char Kind = 0;  // find's letter when not the type's own
};

// The fixture plays both sides: real files below host_, and guest listings built from state_ with
// invented stamps. outside_ lies next to host_, so a write that escapes the tree has a real place
// to land and be noticed.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a fixed mask the directories and files made here get the same modes whoever runs the
    // test; TearDown restores it because the mask belongs to the whole process.
    old_mask_ = umask(022);
    ASSERT_TRUE(platform::MakeDirs(host_));
    ASSERT_TRUE(platform::MakeDirs(outside_));
  }
  void TearDown() override { umask(old_mask_); }

  // A failed ASSERT in here leaves only this helper, and the test goes on. The path has a slash
  // even for a top-level name, because host_ and "/" come first, so rfind finds one.
  void write(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    const std::string path = host_ + "/" + rel;
    ASSERT_TRUE(platform::MakeDirs(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(platform::WriteFile(path, data, mode));
    // The mode given at creation is cut by the umask and does not touch a file that already
    // exists; chmod makes it exact in both cases.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  platform::SafeTree tree() {
    auto t = platform::SafeTree::Open(host_);
    EXPECT_TRUE(t);
    return std::move(*t);
  }
  HostTree scan() {
    auto h = ScanHost(tree(), &state_);
    EXPECT_TRUE(h) << h.error().Message;
    // A failed scan is reported above and then stands as an empty tree, so the test can run on.
    return h.value_or(HostTree{});
  }
  // Takes the copy: the record holds the host as it is now, each entry with
  // the stamp "old".
  void takeCopy() {
    HostTree host = scan();
    std::map<std::string, GuestEntry> listing;
    std::vector<std::string> all;
    for (const auto& [path, h] : host) {
      // The stamp is what later tells touched from untouched: guest() repeats "old a.txt" for an
      // entry left alone and gives "new a.txt" to one it is passed.
      listing[path] = GuestEntry{.Type = h.Type, .Stamp = "old " + path};
      all.push_back(path);
    }
    RecordPush(state_, host, all, {}, listing, GuestChanges{});
  }
  // The guest's copy is `entries` (plus every unlisted entry of the record,
  // unchanged, unless `only`): its changes against the record.
  GuestChanges guest(const std::vector<Guest>& entries, const std::vector<std::string>& gone = {}) {
    // Built in three steps: the record's entries with their own stamps, minus `gone`, plus
    // `entries`. A path in both arguments therefore ends up present.
    std::map<std::string, GuestEntry> listing;
    for (const auto& [path, e] : state_.Entries)
      listing[path] = GuestEntry{.Type = e.Host.Type, .Stamp = e.Stamp};
    // Erases exact paths only. To delete a directory a test must name it and everything below it,
    // as a real listing would lack them all.
    for (const std::string& path : gone) listing.erase(path);
    // The fetched entries are kept in a member so that they outlive this call, but the next call
    // clears them. Finish with one set of changes before asking for another.
    fetched_.clear();
    fetched_.reserve(entries.size());
    for (const Guest& g : entries) {
      // The type's own value serves as the letter, except where a test sets Kind, as for a fifo
      // ('p') and a socket ('s'), which share kOther.
      char kind = g.Kind != 0 ? g.Kind : static_cast<char>(g.Type);
      listing[g.Path] =
          GuestEntry{.Type = g.Type, .Kind = kind, .Mode = g.Mode, .Stamp = "new " + g.Path};
      // Special files appear in the listing but have no content to fetch, so no tar entry is made
      // for them.
      if (g.Type == EntryType::kOther) continue;
      // Data is a view of the string in `entries`, not a copy: the caller's vector must stay alive
      // until the changes have been applied.
      fetched_.push_back(TarEntry{
          .Path = g.Path,
          .Type = g.Type,
          .Mode = g.Mode,
          .LinkTarget = g.Type == EntryType::kLink ? g.Data : "",
          .Data = g.Type == EntryType::kFile ? std::string_view(g.Data) : std::string_view()});
    }
    return CompareGuest(state_, listing, fetched_);
  }
  // Scans the host at the moment of the call. Tests that change the host between check and apply
  // call ApplyChanges themselves with the older scan.
  ApplyOutcome apply(const GuestChanges& g, bool force = false) {
    return ApplyChanges(tree(), g.Changes, scan(), force, state_);
  }
  // A file that can't be read gives "<missing>", so a comparison fails with a readable text
  // instead of stopping the test.
  std::string read(const std::string& rel) {
    return platform::ReadFile(host_ + "/" + rel).value_or("<missing>");
  }
  // lstat reports on a link itself, not its target, and the mask 07777 keeps the set-user-ID bit
  // visible to the tests.
  mode_t modeOf(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(::lstat((host_ + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  // Takes a full path, unlike read() and modeOf(), so that it can look in outside_ too. A dangling
  // link counts as existing.
  bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Must stay ahead of host_ and outside_: members are initialised in order of declaration, and
  // both paths are built from this one.
  test::ScratchDir scratch_{"tesk-apply"};
  std::string host_ = scratch_ / "host";
  std::string outside_ = scratch_ / "outside";
  CopyState state_;
  std::vector<TarEntry> fetched_;
  mode_t old_mask_;
};

TEST_F(ApplyTest, WritesAddsChangesModesAndRemovalsThenNothingIsLeft) {
  write("keep.txt", "same\n");
  write("edit.txt", "old\n");
  write("run.sh", "#!/bin/sh\n");
  write("gone/a.txt", "a");
  write("gone/deeper/b.txt", "b");
  takeCopy();
  // The length, 5242883, is odd, so a writer working in blocks of an even size has a short last
  // piece to handle.
  const std::string large(5 * 1024 * 1024 + 3, 'L');
  // Re-copied data lives as long as the changes that view it.
  const std::vector<Guest> entries = {
      {.Path = "edit.txt", .Data = "new\n"},
      {.Path = "run.sh", .Mode = 0755, .Data = "#!/bin/sh\n"},
      {.Path = "new", .Type = EntryType::kDir, .Mode = 0700},
      {.Path = "new/empty", .Mode = 0600, .Data = ""},
      {.Path = "new/large.bin", .Mode = 0640, .Data = large},
      {.Path = "new/setuid", .Mode = 04755, .Data = "x"},
      {.Path = "new/link", .Type = EntryType::kLink, .Data = "../keep.txt"},
  };
  GuestChanges g = guest(entries, {"gone", "gone/a.txt", "gone/deeper", "gone/deeper/b.txt"});
  std::map<std::string, Change::Kind> kinds;
  for (const Change& c : g.Changes) kinds[c.Path] = c.What;
  EXPECT_EQ(kinds.at("edit.txt"), Change::Kind::kModified);
  // run.sh has a new stamp but the same bytes, so only its mode counts as changed: the stamp alone
  // doesn't make an entry modified.
  EXPECT_EQ(kinds.at("run.sh"), Change::Kind::kMode);
  EXPECT_EQ(kinds.at("new/link"), Change::Kind::kAdded);
  EXPECT_EQ(kinds.at("gone/deeper"), Change::Kind::kDeleted);
  EXPECT_FALSE(kinds.contains("keep.txt"));
  EXPECT_TRUE(Conflicts(state_, g.Changes, scan()).empty())
      << ::testing::PrintToString(Conflicts(state_, g.Changes, scan()));

  ApplyOutcome out = apply(g);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(out.Failed.empty()) << out.Failed.front();
  EXPECT_EQ(read("edit.txt"), "new\n");
  EXPECT_EQ(modeOf("run.sh"), 0755u);
  EXPECT_EQ(modeOf("new"), 0700u);
  EXPECT_EQ(read("new/empty"), "");
  EXPECT_EQ(modeOf("new/empty"), 0600u);
  EXPECT_EQ(read("new/large.bin"), large);
  EXPECT_EQ(modeOf("new/large.bin"), 0640u);
  EXPECT_EQ(modeOf("new/setuid"), 0755u);  // never a set-user-ID file
  // readlink adds no terminator; the zeroed buffer supplies it, as the 11 characters of the target
  // leave room.
  char target[64] = {};
  ASSERT_GT(::readlink((host_ + "/new/link").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "../keep.txt");
  EXPECT_FALSE(exists(host_ + "/gone"));
  EXPECT_EQ(read("keep.txt"), "same\n");
  auto names = platform::ListNames(host_ + "/new");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 4u);  // no temporary left behind

  // The record now matches both sides: the same listing shows no change,
  // and the host shows none either.
  GuestChanges again = guest({});
  EXPECT_TRUE(again.Changes.empty());
  // An apply that wrote files without recording their new host state would show here, as host
  // edits waiting to be sent.
  EXPECT_TRUE(PlanPush(state_, scan(), again).Send.empty());
}

TEST_F(ApplyTest, HostChangesSinceTheCopyAreConflicts) {
  write("a.txt", "a\n");
  write("dir/b.txt", "b\n");
  write("same.txt", "s\n");
  takeCopy();
  write("a.txt", "host edit\n");
  write("dir/host-added.txt", "h\n");
  write("same.txt", "both\n");
  std::vector<Guest> entries = {{.Path = "a.txt", .Data = "guest edit\n"},
                                {.Path = "same.txt", .Data = "both\n"},
                                {.Path = "new.txt", .Data = "n"}};
  // The guest deleted dir, and the host has since put a file in it. The conflict names that file
  // rather than dir, while same.txt is none because both sides now hold the same bytes.
  GuestChanges g = guest(entries, {"dir", "dir/b.txt"});
  EXPECT_EQ(Conflicts(state_, g.Changes, scan()),
            (std::vector<std::string>{"a.txt", "dir/host-added.txt"}));
  // A host file where the guest added one is a conflict too.
  write("new.txt", "host's\n");
  EXPECT_EQ(Conflicts(state_, g.Changes, scan()),
            (std::vector<std::string>{"a.txt", "dir/host-added.txt", "new.txt"}));
}

TEST_F(ApplyTest, NeverWritesThroughALinkTheGuestMade) {
  write("a.txt", "a");
  takeCopy();
  std::vector<Guest> entries = {
      {.Path = "d", .Type = EntryType::kLink, .Data = outside_},
      {.Path = "d/planted", .Data = "evil"},
      {.Path = "d/sub", .Type = EntryType::kDir, .Mode = 0755},
      {.Path = "d/sub/x", .Data = "evil"},
  };
  GuestChanges g = guest(entries);
  ApplyOutcome out = apply(g);
  // The link itself is a legitimate change, even with a target outside. The three entries below it
  // fail, since reaching them would mean following it.
  EXPECT_EQ(out.Applied, std::vector<std::string>{"d"});
  EXPECT_EQ(out.Failed.size(), 3u);
  auto names = platform::ListNames(outside_);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST_F(ApplyTest, RefusesPathsThatLeaveTheDirectory) {
  auto t = tree();
  // The last two forms, "a//b" and ".", would not leave the directory, yet they are refused as
  // well.
  for (const char* path : {"../outside/x", "/tmp/x", "a/../../outside/x", "", "a//b", "."}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(t.WriteFile(path, "evil", 0644));
    EXPECT_FALSE(t.MakeDir(path, 0755));
    EXPECT_FALSE(t.WriteSymlink(path, "/etc"));
    EXPECT_FALSE(t.Remove(path));
  }
  auto names = platform::ListNames(outside_);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

// Between the check and the write the user (or anyone) puts a link where a
// file or a directory was: the write goes neither through it nor over it.
TEST_F(ApplyTest, AHostPathReplacedByALinkAfterTheCheck) {
  write("f.txt", "f");
  write("dir/g.txt", "g");
  takeCopy();
  std::vector<Guest> entries = {{.Path = "f.txt", .Data = "guest"},
                                {.Path = "dir/g.txt", .Data = "guest"}};
  GuestChanges g = guest(entries);
  // This scan is older than the swap below and is handed to the apply on purpose; a fresh one
  // would already show the links.
  HostTree checked = scan();
  ASSERT_TRUE(Conflicts(state_, g.Changes, checked).empty());
  ASSERT_TRUE(platform::WriteFile(outside_ + "/target", "precious"));
  ASSERT_TRUE(platform::Remove(host_ + "/f.txt"));
  ASSERT_TRUE(platform::Symlink(outside_ + "/target", host_ + "/f.txt"));
  ASSERT_TRUE(platform::RemoveAll(host_ + "/dir"));
  ASSERT_TRUE(platform::Symlink(outside_, host_ + "/dir"));

  ApplyOutcome out = ApplyChanges(tree(), g.Changes, checked, false, state_);
  EXPECT_EQ(out.Failed.size(), 2u)
      << ::testing::PrintToString(out.Failed) << ::testing::PrintToString(out.Applied);
  EXPECT_EQ(*platform::ReadFile(outside_ + "/target"), "precious");
  EXPECT_FALSE(exists(outside_ + "/g.txt"));

  // Forced, the link at f.txt is replaced by the file; its target and the
  // linked directory stay untouched.
  out = ApplyChanges(tree(), g.Changes, checked, true, state_);
  // Force does not help dir/g.txt: its parent is now a link, and following that would write into
  // outside_.
  EXPECT_EQ(out.Applied, std::vector<std::string>{"f.txt"});
  EXPECT_EQ(modeOf("f.txt") & 0777, 0644u);
  EXPECT_EQ(read("f.txt"), "guest");
  EXPECT_EQ(*platform::ReadFile(outside_ + "/target"), "precious");
  EXPECT_FALSE(exists(outside_ + "/g.txt"));
}

TEST_F(ApplyTest, FilesThatVanishDuringTheApply) {
  write("edit.txt", "e");
  write("del.txt", "d");
  write("dir/del2.txt", "d");
  takeCopy();
  std::vector<Guest> entries = {{.Path = "edit.txt", .Data = "guest"}};
  GuestChanges g = guest(entries, {"del.txt", "dir", "dir/del2.txt"});
  HostTree checked = scan();
  ASSERT_TRUE(platform::Remove(host_ + "/edit.txt"));
  ASSERT_TRUE(platform::RemoveAll(host_ + "/dir"));
  ASSERT_TRUE(platform::Remove(host_ + "/del.txt"));
  // A deletion whose target has already vanished counts as applied, whereas an edit of a vanished
  // file fails.
  ApplyOutcome out = ApplyChanges(tree(), g.Changes, checked, false, state_);
  // What was to go is gone; the file that vanished is not made again
  // behind the user's back.
  EXPECT_EQ(out.Applied, (std::vector<std::string>{"del.txt", "dir", "dir/del2.txt"}));
  ASSERT_EQ(out.Failed.size(), 1u);
  EXPECT_NE(out.Failed[0].find("edit.txt"), std::string::npos);
  EXPECT_FALSE(exists(host_ + "/edit.txt"));
}

TEST_F(ApplyTest, SpecialFilesAreSkippedAndTypeChangesApply) {
  write("was-file", "f");
  write("was-dir/inside", "i");
  ASSERT_TRUE(platform::Symlink("was-file", host_ + "/was-link"));
  takeCopy();
  std::vector<Guest> entries = {
      {.Path = "fifo", .Type = EntryType::kOther, .Kind = 'p'},
      {.Path = "sock", .Type = EntryType::kOther, .Kind = 's'},
      {.Path = "was-file", .Type = EntryType::kDir, .Mode = 0755},
      {.Path = "was-file/x", .Data = "x"},
      {.Path = "was-dir", .Data = "now a file"},
      {.Path = "was-link", .Data = "now a file too"},
  };
  // Only the child is listed as gone; was-dir itself stays in the listing as a file, and can take
  // that name only once the directory is out of the way.
  GuestChanges g = guest(entries, {"was-dir/inside"});
  ApplyOutcome out = apply(g);
  EXPECT_EQ(out.Skipped, (std::vector<std::string>{"fifo", "sock"}));
  EXPECT_TRUE(out.Failed.empty()) << out.Failed.front();
  EXPECT_EQ(read("was-file/x"), "x");
  EXPECT_EQ(read("was-dir"), "now a file");
  EXPECT_EQ(read("was-link"), "now a file too");
  // The mode is the entry's own, so 0644 shows a regular file took the link's place instead of
  // being written through it.
  EXPECT_EQ(modeOf("was-link"), 0644u);
  EXPECT_FALSE(exists(host_ + "/fifo"));
}

TEST_F(ApplyTest, RefusesEntriesOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  write("theirs.txt", "t");
  takeCopy();
  ASSERT_EQ(::chown((host_ + "/theirs.txt").c_str(), 65534, 65534), 0);
  std::vector<Guest> entries = {{.Path = "theirs.txt", .Data = "guest"}};
  GuestChanges g = guest(entries);
  // Forced, so the refusal comes from the file's owner and not from a conflict.
  ApplyOutcome out = ApplyChanges(tree(), g.Changes, scan(), true, state_);
  ASSERT_EQ(out.Failed.size(), 1u);
  EXPECT_NE(out.Failed[0].find("another user"), std::string::npos);
  EXPECT_EQ(read("theirs.txt"), "t");
}

TEST_F(ApplyTest, PushBringsHostChangesTheGuestDidNotMake) {
  write("host-edit.txt", "1");
  write("both.txt", "1");
  write("host-del.txt", "1");
  write("dir/guest-edit.txt", "1");
  takeCopy();
  write("host-edit.txt", "2");
  write("both.txt", "host");
  write("host-new.txt", "n");
  ASSERT_TRUE(platform::Remove(host_ + "/host-del.txt"));
  ASSERT_TRUE(platform::RemoveAll(host_ + "/dir"));
  std::vector<Guest> entries = {{.Path = "both.txt", .Data = "guest"},
                                {.Path = "dir/guest-edit.txt", .Data = "g"}};
  GuestChanges g = guest(entries);
  PushPlan plan = PlanPush(state_, scan(), g);
  // both.txt is missing here because both sides changed it: it is a conflict, and a push must not
  // overwrite the guest's version.
  EXPECT_EQ(plan.Send, (std::vector<std::string>{"host-edit.txt", "host-new.txt"}));
  EXPECT_EQ(plan.Remove, std::vector<std::string>{"host-del.txt"});
  // The host removed a directory that holds a change of the guest's.
  EXPECT_EQ(plan.Conflicts, (std::vector<std::string>{"both.txt", "dir", "dir/guest-edit.txt"}));
}

// The host's git status rewrites its index (new status data for the files
// it looked at) between the copy and the apply: the index is no conflict
// while what it stages is the same; a host git add is one.
TEST_F(ApplyTest, TheHostsGitStatusIsNoConflict) {
  auto git = [&](std::vector<std::string> args) {
    // git wants its global options before the subcommand, hence the insertion at the front. The
    // identity lets commit work on a machine with no git configuration.
    args.insert(args.begin(), {"-C", host_, "-c", "user.name=t", "-c", "user.email=t@t"});
    auto r = platform::RunCommandChecked({.Program = "git",
                                          .Args = args,
                                          .In = platform::Stream::Null(),
                                          .Out = platform::Stream::Capture(),
                                          .Err = platform::Stream::Capture()});
    ASSERT_TRUE(r) << r.error().Message;
  };
  write("a.txt", "one\n");
  write("b.txt", "two\n");
  git({"init", "-q"});
  git({"add", "."});
  git({"commit", "-q", "-m", "first"});
  takeCopy();
  const std::string index = read(".git/index");
  // The guest's index after it staged a change of its own.
  write("a.txt", "guest\n");
  git({"add", "a.txt"});
  const std::string guestIndex = read(".git/index");
  // The guest's index was made in the host's own repository, so the index and a.txt are put back
  // to their state at the copy.
  ASSERT_TRUE(platform::WriteFile(host_ + "/.git/index", index));
  write("a.txt", "one\n");
  std::vector<Guest> entries = {{.Path = "a.txt", .Data = "guest\n"},
                                {.Path = ".git/index", .Data = guestIndex}};
  GuestChanges g = guest(entries);

  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  // A new time with unchanged content makes b.txt's entry in the index stale, which gives git
  // status a reason to rewrite the index.
  ASSERT_EQ(::utimensat(AT_FDCWD, (host_ + "/b.txt").c_str(), times, 0), 0);
  // A git with another umask (or one writing through a share that gives
  // new files 0600) writes the index with another mode.
  const mode_t mask = umask(077);
  git({"status", "--porcelain"});
  umask(mask);
  // Proves that git did rewrite the index; if it had not, the check for no conflict would pass
  // without testing anything.
  ASSERT_NE(read(".git/index"), index);
  ASSERT_EQ(modeOf(".git/index"), 0600u);
  EXPECT_TRUE(Conflicts(state_, g.Changes, scan()).empty())
      << ::testing::PrintToString(Conflicts(state_, g.Changes, scan()));

  write("b.txt", "staged on the host\n");
  git({"add", "b.txt"});
  // b.txt is not listed, though the host edited it, because the guest left it alone.
  EXPECT_EQ(Conflicts(state_, g.Changes, scan()), std::vector<std::string>{".git/index"});
}

TEST_F(ApplyTest, OneTreeWalksTheSameTwice) {
  write("a.txt", "a");
  write("d/b.txt", "b");
  auto t = tree();
  auto first = t.Walk();
  auto second = t.Walk();
  ASSERT_TRUE(first && second);
  // a.txt, d and d/b.txt: directories count as entries. The second walk must not start where the
  // first one stopped reading.
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(second->size(), first->size());
}

TEST_F(ApplyTest, ScanRefusesNamesThatAreNotUTF8) {
  write("ok.txt", "x");
  // The byte 0xff occurs in no valid UTF-8 text. One such name fails the whole scan, even with
  // ok.txt beside it.
  write("bad\xff.txt", "x");
  auto h = ScanHost(tree(), nullptr);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().Message.find("not valid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace tesk::copy
