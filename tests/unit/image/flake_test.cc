/*
 * Checks how the user's flake is seeded from the default one, and the file copy beneath it, on
 * real files in a scratch directory. The fixture points both flake locations into that directory;
 * a test fills the default side, runs EnsureUserFlake through Ensure, then compares the printed
 * text, the result and the files left behind. The default location is a global shared with the
 * code under test, so the fixture saves it before a test and puts it back afterwards, as it does
 * the umask.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/image/flake.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "tests/unit/support.h"

namespace tesk::image {
namespace {

using platform::JoinPath;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed stat
// marks the test as failed and gives 0, so the caller still runs on.
mode_t ModeOf(const std::string& path) {
  auto st = platform::Stat(path);
  EXPECT_TRUE(st) << path;
  return st ? (st->st_mode & 07777) : 0;
}

// An unreadable file gives "" but also records a failure, so it cannot pass for an empty one.
std::string Contents(const std::string& path) {
  auto r = platform::ReadFile(path);
  EXPECT_TRUE(r) << path;
  return r ? *r : "";
}

class FlakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Modes asked for at creation are cut by the umask, so the exact modes expected below need a
    // fixed one: 0777 becomes 0755 and 0666 becomes 0644.
    old_mask_ = ::umask(022);
    saved_default_ = DefaultFlakePath;
    // Only the name is set. Neither this directory nor its parents exist yet, so seeding has to
    // make them all.
    paths_.UserFlake = JoinPath(root_, "config/tesk/flake");
    DefaultFlakePath = JoinPath(root_, "share/tesk/default-vm");
    // Starts empty; each test adds just the default files its case needs.
    ASSERT_TRUE(platform::MakeDirs(DefaultFlakePath));
  }
  void TearDown() override {
    DefaultFlakePath = saved_default_;
    ::umask(old_mask_);
  }

  // Runs EnsureUserFlake and returns what it printed on standard output.
  std::string Ensure(platform::Result<>& result) {
    ::testing::internal::CaptureStdout();
    // The result leaves through the reference because the return value carries the text. Nothing
    // may return early between the capture and its collection, or standard output would stay
    // captured.
    result = EnsureUserFlake(paths_);
    return ::testing::internal::GetCapturedStdout();
  }

  // Must stay declared before root_, whose initializer reads its path; members are initialized in
  // declaration order.
  test::ScratchDir scratch_{"tesk-flake-test"};
  std::string root_ = scratch_.path();
  mode_t old_mask_ = 0;
  std::string saved_default_;
  config::Paths paths_;
};

TEST_F(FlakeTest, CopyFileCreatesWith0644AndKeepsTheModeOfAnExistingFile) {
  const std::string src = JoinPath(root_, "src"), dst = JoinPath(root_, "dst");
  // The explicit length of 4 keeps the bytes after the zero; from the bare literal the string
  // would end after "a". The source has mode 0600, so the 0644 expected below cannot have been
  // taken from it.
  ASSERT_TRUE(platform::WriteFile(src, std::string("a\0b\n", 4), 0600));
  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(Contents(dst), std::string("a\0b\n", 4));
  EXPECT_EQ(ModeOf(dst), 0644u);

  // A longer existing file is truncated and keeps its bits.
  ASSERT_TRUE(platform::WriteFile(dst, "much longer old content"));
  // 0600 differs from the mode a new copy gets, so a copy that reset the bits would show.
  ASSERT_EQ(::chmod(dst.c_str(), 0600), 0);
  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(Contents(dst), std::string("a\0b\n", 4));
  EXPECT_EQ(ModeOf(dst), 0600u);
}

TEST_F(FlakeTest, CopyFileReportsThePlatformErrorUnchanged) {
  const std::string missing = JoinPath(root_, "missing");
  auto r = CopyFile(missing, JoinPath(root_, "dst"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "open " + missing + ": no such file or directory");
  // A source that cannot be opened must not leave an empty destination behind.
  EXPECT_FALSE(platform::Exists(JoinPath(root_, "dst")));

  const std::string src = JoinPath(root_, "src");
  ASSERT_TRUE(platform::WriteFile(src, "x"));
  // Missing parents are not created by CopyFile, and the error names the destination this time.
  const std::string noDir = JoinPath(root_, "no/dir/dst");
  r = CopyFile(src, noDir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "open " + noDir + ": no such file or directory");
}

TEST_F(FlakeTest, SeedsFlakeAndLockFromTheDefaultFlake) {
  ASSERT_TRUE(
      platform::WriteFile(JoinPath(DefaultFlakePath, "flake.nix"), "{ outputs = _: {}; }\n"));
  ASSERT_TRUE(platform::WriteFile(JoinPath(DefaultFlakePath, "flake.lock"), "{\"version\": 7}\n"));
  ASSERT_TRUE(platform::WriteFile(JoinPath(DefaultFlakePath, "README"), "not copied"));

  platform::Result<> r;
  EXPECT_EQ(Ensure(r),
            "[INFO] Copying default flake to user config...\n"
            "[INFO] Default flake copied to " +
                paths_.UserFlake + "\n");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(Contents(JoinPath(paths_.UserFlake, "flake.nix")), "{ outputs = _: {}; }\n");
  EXPECT_EQ(Contents(JoinPath(paths_.UserFlake, "flake.lock")), "{\"version\": 7}\n");
  EXPECT_FALSE(platform::Exists(JoinPath(paths_.UserFlake, "README")));
  EXPECT_EQ(ModeOf(paths_.UserFlake), 0755u);
  EXPECT_EQ(ModeOf(JoinPath(paths_.UserFlake, "flake.nix")), 0644u);
}

// The guest contract beside the default flake (guest/, read by the flake)
// comes along: its files, not what lies below it.
TEST_F(FlakeTest, SeedsTheGuestContractBesideTheFlake) {
  const std::string guest = JoinPath(DefaultFlakePath, "guest");
  ASSERT_TRUE(platform::WriteFile(JoinPath(DefaultFlakePath, "flake.nix"), "flake"));
  ASSERT_TRUE(platform::MakeDirs(JoinPath(guest, "deeper")));
  ASSERT_TRUE(platform::WriteFile(JoinPath(guest, "shares"), "cargo_home /root/.cargo\n"));
  ASSERT_TRUE(platform::WriteFile(JoinPath(guest, "login-key.sh"), "#!/bin/sh\n", 0755));
  ASSERT_TRUE(platform::WriteFile(JoinPath(guest, "deeper/x"), "not copied"));

  platform::Result<> r;
  Ensure(r);
  ASSERT_TRUE(r) << r.error().Message;
  const std::string seeded = JoinPath(paths_.UserFlake, "guest");
  EXPECT_EQ(Contents(JoinPath(seeded, "shares")), "cargo_home /root/.cargo\n");
  EXPECT_EQ(Contents(JoinPath(seeded, "login-key.sh")), "#!/bin/sh\n");
  // The source is 0755, but the copy does not carry its execute bits over.
  EXPECT_EQ(ModeOf(JoinPath(seeded, "login-key.sh")), 0644u);
  EXPECT_FALSE(platform::Exists(JoinPath(seeded, "deeper")));
  // The fallback to an empty list turns a failed listing into a plain mismatch instead of an
  // access to a missing value.
  EXPECT_EQ(platform::ListDir(seeded).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"login-key.sh", "shares"}));

  // An unreadable file of the contract stops the seeding with its error.
  ASSERT_TRUE(platform::RemoveAll(paths_.UserFlake));
  // The link appears in the directory listing, but stat follows it to a name that does not exist.
  ASSERT_TRUE(platform::Symlink(JoinPath(root_, "nowhere"), JoinPath(guest, "dangling")));
  Ensure(r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "failed to copy the guest contract: stat " +
                                   JoinPath(guest, "dangling") + ": no such file or directory");
}

TEST_F(FlakeTest, WithoutADefaultLockAnExistingUserLockStays) {
  ASSERT_TRUE(platform::WriteFile(JoinPath(DefaultFlakePath, "flake.nix"), "new"));
  // A user directory holding only a lock still counts as unseeded: it is the missing flake.nix
  // that lets the copy go ahead.
  ASSERT_TRUE(platform::MakeDirs(paths_.UserFlake));
  ASSERT_TRUE(platform::WriteFile(JoinPath(paths_.UserFlake, "flake.lock"), "user lock"));

  platform::Result<> r;
  Ensure(r);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(Contents(JoinPath(paths_.UserFlake, "flake.nix")), "new");
  EXPECT_EQ(Contents(JoinPath(paths_.UserFlake, "flake.lock")), "user lock");
}

TEST_F(FlakeTest, AnExistingUserFlakeIsNeverReplaced) {
  ASSERT_TRUE(platform::MakeDirs(paths_.UserFlake));
  ASSERT_TRUE(platform::WriteFile(JoinPath(paths_.UserFlake, "flake.nix"), "mine"));
  ASSERT_TRUE(platform::WriteFile(JoinPath(DefaultFlakePath, "flake.nix"), "default"));
  ASSERT_TRUE(platform::WriteFile(JoinPath(DefaultFlakePath, "flake.lock"), "lock"));

  // The list holds copies, so assigning to DefaultFlakePath inside the loop does not disturb it.
  // The second pass, with an empty path, shows that a user flake is enough without any default.
  for (const std::string& def : {DefaultFlakePath, std::string()}) {
    DefaultFlakePath = def;
    platform::Result<> r;
    EXPECT_EQ(Ensure(r), "");
    EXPECT_TRUE(r);
    EXPECT_EQ(Contents(JoinPath(paths_.UserFlake, "flake.nix")), "mine");
    // The default has a lock and the user does not, yet none is added: an existing flake is left
    // alone as a whole.
    EXPECT_FALSE(platform::Exists(JoinPath(paths_.UserFlake, "flake.lock")));
  }
}

// The cases run in sequence on the same directories, each repairing what stopped the one before so
// that seeding gets further.
TEST_F(FlakeTest, Failures) {
  platform::Result<> r;

  // No default flake.
  DefaultFlakePath.clear();
  EXPECT_EQ(Ensure(r), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message,
            "default flake not found - please copy a flake to " + paths_.UserFlake);
  EXPECT_FALSE(platform::Exists(paths_.UserFlake));

  // The default flake directory lacks flake.nix: the copy fails. (Discovery
  // never picks such a directory, but it may vanish after start-up.)
  DefaultFlakePath = JoinPath(root_, "share/tesk/default-vm");
  Ensure(r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "failed to copy flake.nix: open " +
                                   JoinPath(DefaultFlakePath, "flake.nix") +
                                   ": no such file or directory");

  // flake.lock unreadable: a directory in its place.
  ASSERT_TRUE(platform::WriteFile(JoinPath(DefaultFlakePath, "flake.nix"), "x"));
  // A directory can be opened for reading but not read, hence "read" and not "open" in the message
  // below.
  ASSERT_TRUE(platform::MakeDirs(JoinPath(DefaultFlakePath, "flake.lock")));
  Ensure(r);
  ASSERT_FALSE(r);
  // With position 0, rfind can match only at the start, so this is a prefix test; the system's own
  // wording after the colon is left open.
  EXPECT_EQ(
      r.error().Message.rfind(
          "failed to copy flake.lock: read " + JoinPath(DefaultFlakePath, "flake.lock") + ": ", 0),
      0u)
      << r.error().Message;
}

TEST_F(FlakeTest, FlakeDirectoryThatCannotBeCreated) {
  ASSERT_TRUE(platform::WriteFile(JoinPath(DefaultFlakePath, "flake.nix"), "x"));
  // A regular file where the config directory should be.
  ASSERT_TRUE(platform::WriteFile(JoinPath(root_, "config"), "in the way"));
  platform::Result<> r;
  Ensure(r);
  ASSERT_FALSE(r);
  // The path in the error is the component that blocks the way, not the full flake directory that
  // was asked for.
  EXPECT_EQ(r.error().Message, "failed to create flake directory: mkdir " +
                                   JoinPath(root_, "config") + ": not a directory");
}

}  // namespace
}  // namespace tesk::image
