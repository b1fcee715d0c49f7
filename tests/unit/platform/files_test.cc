#include "internal/platform/files.h"
#include "internal/platform/dirs.h"
#include "internal/platform/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/path.h"
#include "tests/unit/support.h"

namespace tesk::platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = umask(022); }
  void TearDown() override { umask(old_mask_); }
  mode_t ModeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
  }
  test::ScratchDir scratch_{"tesk-files"};
  std::string dir_ = scratch_.path();
  mode_t old_mask_;
};

TEST_F(FilesTest, StatTellsMissingFromOtherFailures) {
  auto missing = Stat(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  ASSERT_TRUE(WriteFile(dir_ + "/f", "x"));
  auto through_file = Stat(dir_ + "/f/child");
  ASSERT_FALSE(through_file);
  EXPECT_FALSE(IsNotFound(through_file.error()));
  EXPECT_EQ(through_file.error().Message, "stat " + dir_ + "/f/child: not a directory");
}

TEST_F(FilesTest, WriteFileModesAndExistingBitsKept) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(WriteFile(p, "one", 0644));
  EXPECT_EQ(ModeOf(p), 0644u);
  ASSERT_EQ(chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFile(p, "two", 0644));
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(*ReadFile(p), "two");
}

TEST_F(FilesTest, WriteFileAtomicKeepsModeAndLeavesNoTemporary) {
  std::string p = dir_ + "/reg.json";
  ASSERT_TRUE(WriteFileAtomic(p, "a"));
  EXPECT_EQ(ModeOf(p), 0644u);
  ASSERT_EQ(chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "bb"));
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(*ReadFile(p), "bb");
  umask(077);
  std::string q = dir_ + "/new.json";
  ASSERT_TRUE(WriteFileAtomic(q, "c"));
  EXPECT_EQ(ModeOf(q), 0600u);
  // Only the two files remain: no temporary left behind.
  ASSERT_TRUE(Remove(p));
  ASSERT_TRUE(Remove(q));
  EXPECT_EQ(rmdir(dir_.c_str()), 0);
  ASSERT_TRUE(MakeDirs(dir_));
}

// A failed atomic write keeps the old file whole and leaves no temporary
// beside it. The file-size limit stops the write whoever runs the test, root
// included; a read-only directory stops it for anyone but root.
TEST_F(FilesTest, WriteFileAtomicFailureLeavesOldFile) {
  std::string sub = dir_ + "/ro";
  ASSERT_TRUE(MakeDirs(sub));
  std::string p = sub + "/reg.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old"));

  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto too_big = WriteFileAtomic(p, "new text longer than the limit");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message, "write " + p + ": file too large");
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(Names(sub), std::vector<std::string>{"reg.json"});

  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  if (geteuid() != 0) {
    EXPECT_FALSE(WriteFileAtomic(p, "new"));
    EXPECT_EQ(*ReadFile(p), "old");
  }
  ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
}

// A private directory is made with mode 0700, and anything else in its
// place is refused with the fault named: another user may own a name in
// /tmp before this one makes it.
TEST_F(FilesTest, MakePrivateDirMakesOrRefuses) {
  const std::string made = dir_ + "/made";
  ASSERT_TRUE(MakePrivateDir(made));
  EXPECT_EQ(ModeOf(made), 0700u);
  ASSERT_TRUE(MakePrivateDir(made)) << "an existing private directory is fine";

  const std::string open = dir_ + "/open", link = dir_ + "/link", file = dir_ + "/file";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFile(file, ""));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {open, open + " has mode 0755, not 0700"},
      {link, link + " is a symbolic link"},
      {file, file + " is not a directory"},
      {dir_ + "/no/such", "mkdir " + dir_ + "/no/such: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = MakePrivateDir(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message, c.error);
  }
  EXPECT_TRUE(IsPrivateDir(made));
  EXPECT_TRUE(IsPrivateDir(link)) << "a runtime directory may be reached through a link";
  EXPECT_FALSE(IsPrivateDir(open));
  EXPECT_FALSE(IsPrivateDir(file));
}

// An own directory is made 0700 under missing parents of the usual bits;
// found looser, it and the regular files in it lose their group and others
// bits, links and what they point to stay as they were, and a directory of
// another user is not touched.
TEST_F(FilesTest, MakeOwnDirMakesAndTightens) {
  const std::string fresh = dir_ + "/a/b/own";
  ASSERT_TRUE(MakeOwnDir(fresh));
  EXPECT_EQ(ModeOf(fresh), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b"), 0755u);

  const std::string old = dir_ + "/old", outside = dir_ + "/outside";
  ASSERT_EQ(::mkdir(old.c_str(), 0755), 0);
  struct File {
    const char* name;
    mode_t mode;
    mode_t want;
  } files[] = {{"tesk-dev.qcow2", 0644, 0600},
               {"serial.log", 0664, 0600},
               {"run-vm", 0755, 0700},
               {"ssh.port", 0600, 0600},
               {"readonly", 0444, 0400}};
  for (const File& f : files) {
    ASSERT_TRUE(WriteFile(old + "/" + f.name, ""));
    ASSERT_EQ(chmod((old + "/" + f.name).c_str(), f.mode), 0);
  }
  ASSERT_TRUE(WriteFile(outside, ""));
  ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (old + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((old + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(MakeOwnDir(old));
  EXPECT_EQ(ModeOf(old), 0700u);
  for (const File& f : files) EXPECT_EQ(ModeOf(old + "/" + f.name), f.want) << f.name;
  EXPECT_EQ(ModeOf(outside), 0644u) << "a link's target is not the directory's";
  EXPECT_EQ(ModeOf(old + "/sub"), 0755u) << "only the files directly in it";

  auto inTheWay = MakeOwnDir(outside);
  ASSERT_FALSE(inTheWay);
  EXPECT_EQ(inTheWay.error().Message, "mkdir " + outside + ": not a directory");

  if (geteuid() == 0) {
    const std::string foreign = dir_ + "/foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(MakeOwnDir(foreign));
    EXPECT_EQ(ModeOf(foreign), 0755u);
  }
}

// Another holder's lock is seen, a free file or a missing one is not, and
// the question takes no lock that would stand in a holder's way.
TEST_F(FilesTest, LockHeldElsewhere) {
  const std::string path = dir_ + "/slot";
  EXPECT_FALSE(LockHeldElsewhere(path));
  {
    auto held = FileLock::Acquire(path);
    ASSERT_TRUE(held);
    EXPECT_TRUE(LockHeldElsewhere(path));
    EXPECT_TRUE(LockHeldElsewhere(path)) << "asking twice disturbs nothing";
  }
  EXPECT_FALSE(LockHeldElsewhere(path));
  auto again = FileLock::TryAcquire(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value()) << "the question left no lock behind";
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndReportsFileInTheWay) {
  std::string deep = JoinPath({dir_, "a/b/c"});
  ASSERT_TRUE(MakeDirs(deep));
  EXPECT_EQ(ModeOf(deep), 0755u);
  EXPECT_TRUE(MakeDirs(deep));
  ASSERT_TRUE(WriteFile(dir_ + "/file", ""));
  auto r = MakeDirs(dir_ + "/file/sub");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message.find(dir_ + "/file"), std::string::npos);
}

TEST_F(FilesTest, RemoveAndRemoveAll) {
  ASSERT_TRUE(MakeDirs(dir_ + "/t/x/y"));
  ASSERT_TRUE(WriteFile(dir_ + "/t/x/y/f", "1"));
  ASSERT_TRUE(Symlink("/", dir_ + "/t/link"));
  EXPECT_FALSE(Remove(dir_ + "/t"));  // not empty
  ASSERT_TRUE(RemoveAll(dir_ + "/t"));
  EXPECT_FALSE(Exists(dir_ + "/t"));
  EXPECT_TRUE(Exists("/"));  // the link was removed, not followed
  EXPECT_TRUE(RemoveAll(dir_ + "/missing"));
  ASSERT_TRUE(MakeDirs(dir_ + "/empty"));
  EXPECT_TRUE(Remove(dir_ + "/empty"));
}

TEST_F(FilesTest, ListDirNamesEveryEntrySorted) {
  ASSERT_TRUE(MakeDirs(dir_ + "/l/sub"));
  for (const char* name : {"b", ".hidden", "a.sh", "B"})
    ASSERT_TRUE(WriteFile(dir_ + "/l/" + name, ""));
  ASSERT_TRUE(Symlink("/", dir_ + "/l/link"));
  auto names = ListDir(dir_ + "/l");
  ASSERT_TRUE(names) << names.error().Message;
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a.sh", "b", "link", "sub"}));
  ASSERT_TRUE(MakeDirs(dir_ + "/empty"));
  EXPECT_EQ(ListDir(dir_ + "/empty").value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  auto missing = ListDir(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message, "open " + dir_ + "/missing: no such file or directory");
  auto file = ListDir(dir_ + "/l/b");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message, "open " + dir_ + "/l/b: not a directory");
}

// Whatever the path turns out to be, ReadSmallFile returns at once with at
// most `limit` bytes or an error: it never blocks on a FIFO, never reads a
// device without end and never takes memory for more than the limit.
TEST_F(FilesTest, ReadSmallFileReadsOnlySmallRegularFiles) {
  const size_t limit = 16;
  const std::string p = dir_ + "/f";
  auto put = [&](const std::string& data) { ASSERT_TRUE(WriteFile(p, data)); };
  auto link = [&](const std::string& target) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<std::string> data;  // nullopt: the error below
    std::string error;
  } cases[] = {
      {"empty", [&] { put(""); }, "", ""},
      {"short", [&] { put("1234\n"); }, "1234\n", ""},
      {"exactly the limit", [&] { put(std::string(limit, '7')); }, std::string(limit, '7'), ""},
      {"one byte more", [&] { put(std::string(limit + 1, '7')); }, std::nullopt,
       "read " + p + ": file too large"},
      {"huge and sparse",
       [&] {
         put("");
         ASSERT_EQ(truncate(p.c_str(), off_t{1} << 40), 0);
       },
       std::nullopt, "read " + p + ": file too large"},
      {"link to a regular file",
       [&] {
         ASSERT_TRUE(WriteFile(dir_ + "/target", "42"));
         link(dir_ + "/target");
       },
       "42", ""},
      {"link to /dev/zero", [&] { link("/dev/zero"); }, std::nullopt,
       "read " + p + ": not a regular file"},
      {"FIFO without a writer", [&] { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, std::nullopt,
       "read " + p + ": not a regular file"},
      {"link to a FIFO",
       [&] {
         ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
         link(dir_ + "/fifo");
       },
       std::nullopt, "read " + p + ": not a regular file"},
      {"directory", [&] { ASSERT_TRUE(MakeDirs(p)); }, std::nullopt,
       "read " + p + ": is a directory"},
      {"link to a directory", [&] { link(dir_); }, std::nullopt, "read " + p + ": is a directory"},
      {"missing", [] {}, std::nullopt, "open " + p + ": no such file or directory"},
      {"dangling link", [&] { link(dir_ + "/none"); }, std::nullopt,
       "open " + p + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RemoveAll(p));
    (void)RemoveAll(dir_ + "/target");
    (void)RemoveAll(dir_ + "/fifo");
    c.make();
    auto r = ReadSmallFile(p, limit);
    if (c.data) {
      ASSERT_TRUE(r) << r.error().Message;
      EXPECT_EQ(*r, *c.data);
    } else {
      ASSERT_FALSE(r) << "read " << r->size() << " bytes";
      EXPECT_EQ(r.error().Message, c.error);
    }
  }
}

// Builds a chain of `depth` directories named `name` below `top` with
// mkdirat and openat, so that no path longer than one name is used; puts a
// file into every tenth level and `leaf` (a function of the deepest
// directory's descriptor) at the bottom. Returns the length of the deepest
// path.
size_t BuildChain(const std::string& top, int depth, const std::string& name,
                  const std::function<void(int)>& leaf) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << "level " << i;
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(next, 0) << "level " << i;
    if (i % 10 == 0) {
      int f = openat(next, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      EXPECT_GE(f, 0);
      close(f);
    }
    close(fd);
    fd = next;
  }
  leaf(fd);
  close(fd);
  return top.size() + static_cast<size_t>(depth) * (name.size() + 1);
}

// Deeper than PATH_MAX and than the number of files the process may open.
TEST_F(FilesTest, RemoveAllTakesTreesDeeperThanPathMax) {
  const std::string outsideFile = dir_ + "/outside-file";
  const std::string outsideDir = dir_ + "/outside-dir";
  ASSERT_TRUE(WriteFile(outsideFile, "kept"));
  ASSERT_TRUE(MakeDirs(outsideDir + "/sub"));
  ASSERT_TRUE(WriteFile(outsideDir + "/sub/f", "kept too"));
  const std::string top = dir_ + "/deep";
  ASSERT_TRUE(MakeDirs(top));
  // Links to a file and to a directory outside the tree, at its bottom.
  size_t longest = BuildChain(top, 300, std::string(20, 'd'), [&](int fd) {
    EXPECT_EQ(symlinkat(outsideFile.c_str(), fd, "to-file"), 0);
    EXPECT_EQ(symlinkat(outsideDir.c_str(), fd, "to-dir"), 0);
    EXPECT_EQ(mkdirat(fd, "empty", 0755), 0);
  });
  ASSERT_GT(longest, static_cast<size_t>(PATH_MAX));

  // Far fewer files may be open than the tree has levels.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = RemoveAll(top);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_FALSE(Exists(top));
  EXPECT_EQ(*ReadFile(outsideFile), "kept");
  EXPECT_EQ(*ReadFile(outsideDir + "/sub/f"), "kept too");
}

// Both appenders (the daemons' log and record, the proxy's log) write a
// state file, never through a link: a link to a file or a dangling one is
// replaced by a file of their own; the target stays as it was, and nothing
// is made where the dangling one pointed.
TEST_F(FilesTest, AppendersNeverFollowLinks) {
  struct Appender {
    const char* name;
    std::function<Result<>(const std::string&, std::string_view)> append;
  };
  const std::vector<Appender> appenders = {
      {"OpenForAppend",
       [](const std::string& p, std::string_view text) -> Result<> {
         Fd fd = TESK_TRY(OpenForAppend(p));
         return WriteAll(fd.get(), text, p);
       }},
      {"AppendFile", AppendFile},
  };
  for (const Appender& a : appenders) {
    SCOPED_TRACE(a.name);
    const std::string target = dir_ + "/target";
    const std::string dangling = dir_ + "/nowhere";
    const std::string p = dir_ + "/state.log";
    ASSERT_TRUE(WriteFile(target, "precious\n"));
    ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
    ASSERT_TRUE(a.append(p, "one\n"));
    ASSERT_TRUE(a.append(p, "two\n"));
    EXPECT_EQ(*ReadFile(target), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(*ReadFile(p), "one\ntwo\n");
    ASSERT_EQ(unlink(p.c_str()), 0);
    ASSERT_EQ(symlink(dangling.c_str(), p.c_str()), 0);
    ASSERT_TRUE(a.append(p, "three\n"));
    EXPECT_FALSE(Exists(dangling));
    EXPECT_EQ(*ReadFile(p), "three\n");
    ASSERT_EQ(unlink(p.c_str()), 0);
  }
}

TEST_F(FilesTest, SymlinkErrorNamesTargetAndLink) {
  ASSERT_TRUE(WriteFile(dir_ + "/l", ""));
  auto r = Symlink("/target", dir_ + "/l");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "symlink /target " + dir_ + "/l: file exists");
}

TEST_F(FilesTest, TryAcquireIsRefusedWhileTheLockIsHeld) {
  const std::string p = dir_ + "/x.lock";
  {
    auto held = FileLock::Acquire(p);
    ASSERT_TRUE(held) << held.error().Message;
    auto busy = FileLock::TryAcquire(p);
    ASSERT_TRUE(busy) << busy.error().Message;
    EXPECT_FALSE(busy->has_value());
  }
  auto free = FileLock::TryAcquire(p);
  ASSERT_TRUE(free) << free.error().Message;
  EXPECT_TRUE(free->has_value());
  auto noDir = FileLock::TryAcquire(dir_ + "/missing/x.lock");
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(IsNotFound(noDir.error()));
}

// A holder that removes the lock file (clean removes StateDir with it) must
// not leave its waiter holding a lock on a file that no longer has the name,
// beside newcomers who lock the new file.
TEST_F(FilesTest, WaiterOnARemovedLockFileLocksTheNewFile) {
  const std::string p = dir_ + "/x.lock";
  auto held = FileLock::Acquire(p);
  ASSERT_TRUE(held);
  int locked[2], done[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(locked[0]);
    close(done[1]);
    { auto inherited = std::move(*held); }  // the parent's, shared by fork
    auto lock = FileLock::Acquire(p);
    if (!lock) _exit(2);
    if (write(locked[1], "x", 1) != 1) _exit(3);
    char c;
    while (read(done[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(locked[1]);
  close(done[0]);
  usleep(100'000);  // the child is blocked in Acquire by now
  ASSERT_TRUE(Remove(p));
  { auto release = std::move(*held); }
  char c;
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  // The child holds the lock on the file now named p.
  auto busy = FileLock::TryAcquire(p);
  ASSERT_TRUE(busy) << busy.error().Message;
  EXPECT_FALSE(busy->has_value());
  close(done[1]);
  close(locked[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tesk::platform
