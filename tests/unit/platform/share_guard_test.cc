#include "internal/platform/share_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "tests/unit/support.h"

namespace tesk::platform {
namespace {

// One call the guard decides on: `run` makes what it needs under the path
// it is given and returns 0 or the errno of the call in question.
struct Case {
  std::string Name;
  int Guarded;  // the result under the guard
  std::function<int(const std::string&)> Run;
};

int result(long r) { return r < 0 ? errno : 0; }
int made(const std::string& p) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) ::close(fd);
  return fd;
}
int other(uid_t own) { return static_cast<int>(own + 4242); }

std::vector<Case> cases() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  return {
      {"chmod 4755", EPERM,
       [](auto& p) {
         made(p);
         return result(::chmod(p.c_str(), 04755));
       }},
      {"chmod 2755", EPERM,
       [](auto& p) {
         made(p);
         return result(::chmod(p.c_str(), 02755));
       }},
      {"fchmod 4755", EPERM,
       [](auto& p) {
         return result(::fchmod(made(p) >= 0 ? ::open(p.c_str(), O_RDONLY) : -1, 04755));
       }},
      {"fchmodat 6755", EPERM,
       [](auto& p) {
         made(p);
         return result(::fchmodat(AT_FDCWD, p.c_str(), 06755, 0));
       }},
      {"chmod 755", 0,
       [](auto& p) {
         made(p);
         return result(::chmod(p.c_str(), 0755));
       }},
      {"chmod 1777", 0,
       [](auto& p) {
         made(p);
         return result(::chmod(p.c_str(), 01777));
       }},
      {"openat O_CREAT 4755", EPERM,
       [](auto& p) { return result(::open(p.c_str(), O_CREAT | O_WRONLY, 04755)); }},
      {"open O_CREAT 2755", EPERM,
       [](auto& p) { return result(::syscall(SYS_open, p.c_str(), O_CREAT | O_WRONLY, 02755)); }},
      {"creat 4755", EPERM, [](auto& p) { return result(::creat(p.c_str(), 04755)); }},
      {"openat O_TMPFILE 4755", EPERM,
       [](auto& p) { return result(::open(DirName(p).c_str(), O_TMPFILE | O_WRONLY, 04755)); }},
      {"openat O_CREAT 755", 0,
       [](auto& p) { return result(::open(p.c_str(), O_CREAT | O_WRONLY, 0755)); }},
      {"open 4755 without O_CREAT", 0,
       [](auto& p) {
         made(p);
         return result(::open(p.c_str(), O_WRONLY, 04755));
       }},
      {"mknod character device", EPERM,
       [](auto& p) { return result(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3))); }},
      {"mknodat block device", EPERM,
       [](auto& p) {
         return result(::mknodat(AT_FDCWD, p.c_str(), S_IFBLK | 0600, makedev(7, 0)));
       }},
      {"mknod set-uid file", EPERM,
       [](auto& p) { return result(::mknod(p.c_str(), S_IFREG | 04755, 0)); }},
      {"mknod fifo", 0, [](auto& p) { return result(::mknod(p.c_str(), S_IFIFO | 0644, 0)); }},
      {"mkdir 755", 0, [](auto& p) { return result(::mkdir(p.c_str(), 0755)); }},
      {"chown to another uid", EPERM,
       [uid](auto& p) {
         made(p);
         return result(::chown(p.c_str(), other(uid), -1));
       }},
      {"fchownat to another gid", EPERM,
       [gid](auto& p) {
         made(p);
         return result(::fchownat(AT_FDCWD, p.c_str(), -1, other(gid), 0));
       }},
      {"lchown to another uid", EPERM,
       [uid](auto& p) {
         made(p);
         return result(::lchown(p.c_str(), other(uid), -1));
       }},
      {"fchown to another uid", EPERM,
       [uid](auto& p) {
         return result(::fchown(made(p) >= 0 ? ::open(p.c_str(), O_RDONLY) : -1, other(uid), -1));
       }},
      {"chown to the own ids", 0,
       [uid, gid](auto& p) {
         made(p);
         return result(::chown(p.c_str(), uid, gid));
       }},
      {"setxattr", EPERM,
       [](auto& p) {
         made(p);
         return result(::setxattr(p.c_str(), "user.t", "1", 1, 0));
       }},
      {"rename with a whiteout", EPERM,
       [](auto& p) {
         made(p);
         return result(
             ::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, (p + ".moved").c_str(), RENAME_WHITEOUT));
       }},
      {"rename", 0,
       [](auto& p) {
         made(p);
         return result(::rename(p.c_str(), (p + ".moved").c_str()));
       }},
      {"openat2", ENOSYS,
       [](auto& p) {
         struct {
           uint64_t flags, mode, resolve;
         } how{O_CREAT | O_WRONLY, 0644, 0};
         return result(::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how));
       }},
      // Last: a success makes the later calls another user's. The ids are
      // taken back through the saved set-user-ID.
      {"setresuid to another uid", EPERM,
       [uid](auto&) {
         int r = result(::syscall(SYS_setresuid, -1, other(uid), -1));
         if (r == 0) (void)::syscall(SYS_setresuid, -1, uid, -1);
         return r;
       }},
      {"setresgid to the own gid", 0,
       [gid](auto&) { return result(::syscall(SYS_setresgid, -1, gid, -1)); }},
  };
}

// Runs every case in a child, under the guard or not, in a directory of its
// own; returns their results in order.
std::vector<int> runCases(const std::string& dir, bool guarded) {
  const auto all = cases();
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (guarded && !InstallShareGuard()) ::_exit(2);
    for (size_t i = 0; i < all.size(); ++i) {
      int r = all[i].Run(JoinPath(dir, std::to_string(i)));
      if (::write(fds[1], &r, sizeof r) != sizeof r) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<int> out;
  int r;
  while (::read(fds[0], &r, sizeof r) == sizeof r) out.push_back(r);
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(out.size(), all.size());
  out.resize(all.size(), -1);
  return out;
}

// Each call under the guard, beside the same call without it: what the
// guard refuses is refused by it (the call works without it, where this
// process may make it at all), and what it allows still works.
TEST(ShareGuardTest, RefusesSetIdDevicesAndOtherOwners) {
  test::ScratchDir plain("tesk-guard");
  test::ScratchDir guarded("tesk-guard");
  const auto all = cases();
  const auto without = runCases(plain.path(), false);
  const auto with = runCases(guarded.path(), true);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(with[i], all[i].Guarded) << all[i].Name << ": " << ErrnoText(with[i]);
    if (all[i].Guarded == 0) {
      EXPECT_EQ(without[i], 0) << all[i].Name << " fails even without the guard";
    }
  }
  // The set-id cases need no privilege: without the guard they work for
  // every user, so the comparison above always shows the guard at work.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(without[i], 0) << all[i].Name << " without the guard";
  // Nothing the guard refused was made: no set-id file and no device.
  for (size_t i = 0; i < all.size(); ++i) {
    struct stat st;
    if (::lstat(JoinPath(guarded.path(), std::to_string(i)).c_str(), &st) != 0) continue;
    EXPECT_FALSE(st.st_mode & (S_ISUID | S_ISGID)) << all[i].Name;
    EXPECT_FALSE(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) << all[i].Name;
    if (all[i].Guarded != 0) {
      EXPECT_EQ(st.st_uid, ::getuid()) << all[i].Name;
    }
  }
}

// The executable: runs the program it is given under the guard, with the
// arguments, descriptors and exit status passed through; a program that is
// not a path is refused.
TEST(ShareGuardTest, ExecutableRunsTheProgramUnderTheGuard) {
  const std::string guard = JoinPath(DirName(TESK_BINARY), "tesk-share-guard");
  test::ScratchDir scratch("tesk-guard");
  const std::string f = scratch / "f";
  auto r =
      RunCommand({.Program = guard,
                  .Args = {"/bin/sh", "-c",
                           // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one script
                           "grep -E '^(Seccomp|NoNewPrivs):' /proc/self/status; : >\"$1\"; "
                           "chmod 4755 \"$1\" 2>/dev/null && echo set-uid; chmod 755 \"$1\" && "
                           "echo 755; exit 7",
                           "sh", f},
                  .Out = Stream::Capture(),
                  .Err = Stream::Capture()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 7) << r->Output;
  EXPECT_EQ(r->Output, "NoNewPrivs:\t1\nSeccomp:\t2\n755\n");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto bare = RunCommand({.Program = guard,
                          .Args = {"sh", "-c", "true"},
                          .Out = Stream::Capture(),
                          .Err = Stream::Capture()});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->ExitCode, 2);
  EXPECT_NE(bare->Output.find("usage: tesk-share-guard"), std::string::npos) << bare->Output;
}

}  // namespace
}  // namespace tesk::platform
