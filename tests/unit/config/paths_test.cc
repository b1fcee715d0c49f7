#include "internal/config/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "tests/unit/support.h"

namespace tesk::config {
namespace {

using ::testing::HasSubstr;

const char* const kEnvNames[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                 "XDG_CONFIG_HOME"};

// Unsets the variables the layout reads and puts them back afterwards.
class EnvTest : public ::testing::Test {
 protected:
  // Constructed before the members of a derived fixture, so EnsureDirsTest has its variables
  // cleared before SetUp sets HOME.
  test::ScopedEnv env_{"HOME",           "XDG_DATA_HOME",   "XDG_STATE_HOME",
                       "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};
};

using PathsTest = EnvTest;

TEST_F(PathsTest, LayoutUnderEnvironments) {
  struct Want {
    std::string Paths::*var;
    const char* value;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"home only",
       {{"HOME", "/home/u"}},
       {{&Paths::DataDir, "/home/u/.local/share/tesk"},
        {&Paths::StateDir, "/home/u/.local/state/tesk"},
        {&Paths::CacheDir, "/home/u/.cache/tesk"},
        {&Paths::ConfigDir, "/home/u/.config/tesk"},
        {&Paths::BaseImage, "/home/u/.local/share/tesk/base.qcow2"},
        {&Paths::VMRunner, "/home/u/.local/share/tesk/run-vm"},
        {&Paths::Overlay, "/home/u/.local/state/tesk/tesk-dev.qcow2"},
        {&Paths::PIDFile, "/home/u/.local/state/tesk/vm.pid"},
        {&Paths::SSHPortFile, "/home/u/.local/state/tesk/ssh.port"},
        {&Paths::SerialLog, "/home/u/.local/state/tesk/serial.log"},
        {&Paths::WorkspacesFile, "/home/u/.local/state/tesk/workspaces.json"},
        {&Paths::QMPSocket, "/home/u/.local/state/tesk/qmp.sock"},
        {&Paths::KnownHostsFile, "/home/u/.local/state/tesk/known_hosts"},
        {&Paths::HotplugFile, "/home/u/.local/state/tesk/vm.hotplug"},
        {&Paths::SSHMasterLock, "/home/u/.local/state/tesk/ssh-master.lock"},
        {&Paths::UserFlake, "/home/u/.config/tesk/flake"},
        {&Paths::ConfigFile, "/home/u/.config/tesk/tesk.toml"},
        {&Paths::CargoHome, "/home/u/.cache/tesk/cargo-home"},
        {&Paths::CargoTarget, "/home/u/.cache/tesk/cargo-target"},
        {&Paths::PnpmStore, "/home/u/.cache/tesk/pnpm-store"},
        {&Paths::Sccache, "/home/u/.cache/tesk/sccache"},
        {&Paths::HostOpencodeConfig, "/home/u/.config/opencode"},
        {&Paths::RegistryLock, "/home/u/.local/state/tesk/workspaces.lock"}}},
      {"home with trailing slash",
       {{"HOME", "/home/u/"}},
       {{&Paths::DataDir, "/home/u/.local/share/tesk"},
        {&Paths::Overlay, "/home/u/.local/state/tesk/tesk-dev.qcow2"},
        {&Paths::HostOpencodeConfig, "/home/u/.config/opencode"}}},
      {"data home with trailing slash",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data/"}},
       {{&Paths::DataDir, "/data/tesk"},
        {&Paths::BaseImage, "/data/tesk/base.qcow2"},
        {&Paths::StateDir, "/home/u/.local/state/tesk"}}},
      {"config home",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}},
       {{&Paths::ConfigDir, "/x/tesk"},
        {&Paths::UserFlake, "/x/tesk/flake"},
        {&Paths::ConfigFile, "/x/tesk/tesk.toml"},
        {&Paths::HostOpencodeConfig, "/x/opencode"}}},
      {"empty cache home counts as unset",
       {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", ""}},
       {{&Paths::CacheDir, "/home/u/.cache/tesk"},
        {&Paths::Sccache, "/home/u/.cache/tesk/sccache"}}},
      {"relative state home",
       {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "rel/state"}},
       {{&Paths::StateDir, "rel/state/tesk"}, {&Paths::PIDFile, "rel/state/tesk/vm.pid"}}},
      {"unclean xdg value is cleaned by the join",
       {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/s//x/../y/."}},
       {{&Paths::StateDir, "/s/y/tesk"}}},
      {"no home",
       {},
       {{&Paths::DataDir, ".local/share/tesk"},
        {&Paths::StateDir, ".local/state/tesk"},
        {&Paths::CacheDir, ".cache/tesk"},
        {&Paths::ConfigDir, ".config/tesk"},
        {&Paths::HostOpencodeConfig, ".config/opencode"}}},
      {"empty home",
       {{"HOME", ""}},
       {{&Paths::DataDir, ".local/share/tesk"},
        {&Paths::WorkspacesFile, ".local/state/tesk/workspaces.json"}}},
      {"root as home", {{"HOME", "/"}}, {{&Paths::DataDir, "/.local/share/tesk"}}},
  };
  for (const Case& c : cases) {
    for (const char* n : kEnvNames) unsetenv(n);
    for (const auto& [n, v] : c.env) setenv(n, v, 1);
    const Paths p = PathsFromEnvironment();
    for (const Want& w : c.want) EXPECT_EQ(p.*w.var, w.value) << c.name;
  }
}

TEST_F(PathsTest, ComputedOnceFromTheEnvironmentAtThatMoment) {
  setenv("HOME", "/home/u", 1);
  const Paths p = PathsFromEnvironment();
  setenv("HOME", "/elsewhere", 1);
  EXPECT_EQ(p.DataDir, "/home/u/.local/share/tesk");
}

// The working directory is taken at start-up; relative paths are joined to
// it, absolute ones and those without a known directory stay unchanged.
// Sockets live in a short per-user directory, whatever the state
// directory's length: $XDG_RUNTIME_DIR/tesk when that is this user's own
// (mode 0700) and short, "run" in the state directory when that is short,
// else the one recorded in the state directory (none yet: no socket path);
// each state directory names its socket with its own tag.
TEST_F(PathsTest, SocketDirIsShortAndPerUser) {
  char base[] = "/tmp/tesk-paths-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  const std::string runtime = std::string(base) + "/run";
  const std::string open = std::string(base) + "/open";
  const std::string deep = std::string(base) + "/" + std::string(60, 'r');
  for (const std::string& d : {runtime, deep}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);

  const std::string longHome = "/home/" + std::string(200, 'h');
  const std::string shortHome = std::string(base) + "/h";
  struct Case {
    const char* name;
    std::optional<std::string> xdgRuntime;
    std::string home;
    std::string dir;  // "" for no socket path
  } cases[] = {
      {"unset, long state directory", std::nullopt, longHome, ""},
      {"unset, short state directory", std::nullopt, shortHome,
       shortHome + "/.local/state/tesk/run"},
      {"private runtime dir", runtime, longHome, runtime + "/tesk"},
      {"runtime dir others may enter", open, shortHome, shortHome + "/.local/state/tesk/run"},
      {"runtime dir too long", deep, longHome, ""},
      {"relative runtime dir", std::string("run"), longHome, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", c.xdgRuntime);
    test::ScopedEnv home("HOME", c.home);
    const Paths p = PathsFromEnvironment();
    if (c.dir.empty()) {
      EXPECT_EQ(p.SSHControlSocket, "");
      EXPECT_EQ(p.QMPControlSocket, "");
      continue;
    }
    EXPECT_EQ(p.SSHControlSocket, c.dir + "/" + p.StateTag() + "-ssh.sock");
    // ssh appends 17 characters while it makes the socket; 108 bytes hold it.
    EXPECT_LT(p.SSHControlSocket.size() + 17, 108u);
    EXPECT_EQ(p.QMPControlSocket, c.dir + "/" + p.StateTag() + "-qmp.sock");
    EXPECT_LT(p.QMPControlSocket.size(), 108u);
    auto dir = SocketDir(p);
    ASSERT_TRUE(dir) << dir.error().Message;
    EXPECT_EQ(*dir, c.dir);
    struct stat st;
    ASSERT_EQ(::lstat(c.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  const std::string one = PathsFromEnvironment().StateTag();
  EXPECT_EQ(one.size(), 16u);
  {
    test::ScopedEnv other("XDG_STATE_HOME", "/elsewhere");
    EXPECT_NE(PathsFromEnvironment().StateTag(), one);
  }
  (void)platform::RemoveAll(base);
}

TEST_F(PathsTest, AbsolutePathAgainstTheStartDirectory) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  char tmpl[] = "/tmp/tesk-paths-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);
  // The temporary directory is current only while the snapshot is taken. It is removed before
  // AbsolutePath runs, so the result can come only from the stored StartDir and not from a lookup
  // on disk.
  Paths p = PathsFromEnvironment();
  ASSERT_EQ(chdir(before), 0);
  ASSERT_EQ(rmdir(tmpl), 0);
  EXPECT_EQ(p.StartDir, tmpl);
  EXPECT_EQ(p.AbsolutePath("./.local/state/tesk/vm.pid"),
            std::string(tmpl) + "/./.local/state/tesk/vm.pid");

  // A plain text join: ../a stays as /w/../a, which still resolves properly if /w is a symbolic
  // link. The root gets no second slash.
  struct Case {
    std::string start, path, want;
  } cases[] = {
      {"/w", "a/b", "/w/a/b"},    {"/w", "../a", "/w/../a"}, {"/", "a", "/a"},
      {"/w", "/abs/x", "/abs/x"}, {"", "a/b", "a/b"},
  };
  for (const auto& c : cases) {
    p.StartDir = c.start;
    EXPECT_EQ(p.AbsolutePath(c.path), c.want) << c.start << " " << c.path;
  }
}

class EnsureDirsTest : public EnvTest {
 protected:
  void SetUp() override {
    setenv("HOME", home_.c_str(), 1);
    // Must follow the setenv, as later changes to HOME do not reach p_.
    p_ = PathsFromEnvironment();
    // A fixed mask makes the 0755 the tests expect independent of the mask they were started with.
    old_mask_ = umask(022);
  }
  void TearDown() override { umask(old_mask_); }
  // Four roots, then four directories below the cache root.
  std::vector<std::string> Eight() const {
    return {p_.DataDir,   p_.StateDir,    p_.CacheDir,  p_.ConfigDir,
            p_.CargoHome, p_.CargoTarget, p_.PnpmStore, p_.Sccache};
  }
  static mode_t ModeOf(const std::string& p) {
    struct stat st;
    // 0 stands for a path that cannot be queried. It equals none of the expected modes, so a
    // missing directory fails the comparison.
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  test::ScratchDir scratch_{"tesk-paths"};
  std::string home_ = scratch_.path();
  mode_t old_mask_;
  Paths p_;
};

TEST_F(EnsureDirsTest, FreshHomeThenAgain) {
  auto r = p_.EnsureDirs();
  ASSERT_TRUE(r) << r.error().Message;
  for (const auto& d : Eight()) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    // The data and state directories are the user's alone.
    const bool own = d == p_.DataDir || d == p_.StateDir;
    EXPECT_EQ(st.st_mode & 07777, own ? 0700u : 0755u) << d;
  }
  // Parents made on the way get the usual bits.
  EXPECT_EQ(ModeOf(home_ + "/.local"), 0755u);
  EXPECT_EQ(ModeOf(home_ + "/.local/state"), 0755u);
  // Nothing else is made.
  EXPECT_FALSE(platform::Exists(p_.UserFlake));
  EXPECT_FALSE(platform::Exists(p_.HostOpencodeConfig));

  // A second call succeeds; it leaves the other directories as they are and
  // tightens the data and state directories that others could enter.
  ASSERT_EQ(chmod(p_.CacheDir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(p_.StateDir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(p_.DataDir.c_str(), 0750), 0);
  ASSERT_TRUE(p_.EnsureDirs());
  EXPECT_EQ(ModeOf(p_.CacheDir), 0700u);
  EXPECT_EQ(ModeOf(p_.StateDir), 0700u);
  EXPECT_EQ(ModeOf(p_.DataDir), 0700u);
}

// A plain file takes the cache directory's name. Data and state come before it and config after
// it, so the first two exist afterwards and the last does not; what was made before the failure is
// not rolled back.
TEST_F(EnsureDirsTest, StopsAtTheFirstFailure) {
  ASSERT_TRUE(platform::MakeDirs(home_ + "/.cache"));
  ASSERT_TRUE(platform::WriteFile(p_.CacheDir, "in the way"));
  auto r = p_.EnsureDirs();
  ASSERT_FALSE(r);
  // The platform's own text naming the path, with no prefix added.
  EXPECT_THAT(r.error().Message, HasSubstr(p_.CacheDir));
  EXPECT_THAT(r.error().Message, HasSubstr("not a directory"));
  EXPECT_FALSE(r.error().Message.starts_with("failed"));
  EXPECT_TRUE(platform::Exists(p_.DataDir));
  EXPECT_TRUE(platform::Exists(p_.StateDir));
  EXPECT_FALSE(platform::Exists(p_.ConfigDir));
  EXPECT_EQ(*platform::ReadFile(p_.CacheDir), "in the way");
}

// The socket directory: XDG_RUNTIME_DIR's own when that one is private and
// short, else "run" in the state directory, else a directory mkdtemp makes
// in /tmp and the state directory records. A directory in the way that
// anyone else could have made or changed is refused; a recorded one that is
// gone, or has been changed or replaced by someone else, is replaced by a
// new one, so no other account can take the name first.
TEST(SocketDirTest, RuntimeStateOrMadeInTmp) {
  test::ScratchDir scratch("tesk-sock");
  const std::string runtime = scratch / "run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  test::ScopedEnv home("HOME", scratch / "h");
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    auto dir = SocketDir(PathsFromEnvironment());
    ASSERT_TRUE(dir) << dir.error().Message;
    EXPECT_EQ(*dir, runtime + "/tesk");
    struct stat st;
    ASSERT_EQ(lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(SocketDir(PathsFromEnvironment())) << "a second call takes the directory as it is";
  }
  {
    // Not private: the state directory's own, made with the state directory.
    ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    const Paths p = PathsFromEnvironment();
    auto dir = SocketDir(p);
    ASSERT_TRUE(dir) << dir.error().Message;
    EXPECT_EQ(*dir, scratch / "h/.local/state/tesk/run");
    struct stat st;
    ASSERT_EQ(lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(p.StateDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A link in its place is refused.
    ASSERT_TRUE(platform::RemoveAll(*dir));
    ASSERT_EQ(symlink(runtime.c_str(), dir->c_str()), 0);
    auto link = SocketDir(p);
    ASSERT_FALSE(link);
    EXPECT_THAT(link.error().Message, HasSubstr("is a symbolic link"));
  }
  {
    // A state directory too long for a socket path: a directory made in /tmp.
    test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    test::ScopedEnv state("XDG_STATE_HOME", scratch / std::string(70, 's'));
    const Paths before = PathsFromEnvironment();
    EXPECT_EQ(before.SSHControlSocket, "") << "none made yet";
    auto made = SocketDir(before);
    ASSERT_TRUE(made) << made.error().Message;
    const std::string prefix = "/tmp/tesk-" + std::to_string(getuid()) + "-";
    EXPECT_TRUE(made->starts_with(prefix) && made->size() == prefix.size() + 6) << *made;
    EXPECT_EQ(*platform::ReadFile(before.StateDir + "/socket-dir"), *made);
    const Paths after = PathsFromEnvironment();
    EXPECT_EQ(after.SSHControlSocket, *made + "/" + after.StateTag() + "-ssh.sock");
    auto again = SocketDir(after);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *made);

    // Opened to others (or another's, below): a new one, recorded instead.
    ASSERT_EQ(chmod(made->c_str(), 0777), 0);
    auto replaced = SocketDir(after);
    ASSERT_TRUE(replaced) << replaced.error().Message;
    EXPECT_NE(*replaced, *made);
    EXPECT_EQ(*platform::ReadFile(before.StateDir + "/socket-dir"), *replaced);
    std::vector<std::string> dirs = {*made, *replaced};
    if (geteuid() == 0) {
      ASSERT_EQ(chown(replaced->c_str(), 65534, 65534), 0);
      auto third = SocketDir(PathsFromEnvironment());
      ASSERT_TRUE(third) << third.error().Message;
      EXPECT_NE(*third, *replaced);
      dirs.push_back(*third);
    }
    // Gone: a new one.
    ASSERT_TRUE(platform::RemoveAll(dirs.back()));
    auto fresh = SocketDir(PathsFromEnvironment());
    ASSERT_TRUE(fresh) << fresh.error().Message;
    dirs.push_back(*fresh);
    for (const auto& d : dirs) (void)platform::RemoveAll(d);
  }

  // XDG_RUNTIME_DIR private again, with its tesk entry a link or open.
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
  ASSERT_EQ(chmod((runtime + "/tesk").c_str(), 0770), 0);
  auto open = SocketDir(PathsFromEnvironment());
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error().Message, HasSubstr("has mode 0770, not 0700"));
  ASSERT_TRUE(platform::RemoveAll(runtime + "/tesk"));
  ASSERT_EQ(mkdir((scratch / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((scratch / "elsewhere").c_str(), (runtime + "/tesk").c_str()), 0);
  auto link = SocketDir(PathsFromEnvironment());
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error().Message, HasSubstr("is a symbolic link"));
}

}  // namespace
}  // namespace tesk::config
