// The key login's key pair (made once, private to the user, never through a
// link) and the record of the login a VM was booted with.
#include "internal/vm/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "tests/unit/support.h"

namespace tesk::vm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t ModeOf(const std::string& path) {
  auto st = platform::Lstat(path);
  return st ? st->st_mode & 07777 : 0;
}

std::string Read(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : "";
}

class LoginKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.DataDir = scratch_ / "data";
    paths_.StateDir = scratch_ / "state";
    paths_.LoginKeyDir = paths_.DataDir + "/login-key";
    paths_.LoginKey = paths_.LoginKeyDir + "/id_rsa";
    paths_.LoginKeyPub = paths_.LoginKeyDir + "/authorized_keys";
    paths_.LoginRecordFile = paths_.StateDir + "/vm.login";
    paths_.HostKeyDir = paths_.DataDir + "/host-key";
    paths_.HostKey = paths_.HostKeyDir + "/ssh_host_ed25519_key";
    paths_.HostKeyPub = paths_.HostKey + ".pub";
    paths_.KnownHostsFile = paths_.StateDir + "/known_hosts";
    ASSERT_TRUE(platform::MakeDirs(paths_.StateDir));
  }
  static bool HaveKeygen() {
    auto r = platform::RunCommand(platform::Command::Quiet("ssh-keygen", {"-?"}));
    return r.has_value();
  }
  // Entries of DataDir other than the key's own directory.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    auto r = platform::RunCommand({.Program = "ls",
                                   .Args = {"-A", paths_.DataDir},
                                   .In = platform::Stream::Null(),
                                   .Out = platform::Stream::Capture(),
                                   .Err = platform::Stream::Null()});
    if (!r) return found;
    for (std::string_view name : platform::SplitLines(r->Output)) {
      if (name != "login-key") found.emplace_back(name);
    }
    return found;
  }

  test::ScratchDir scratch_{"tesk-login"};
  config::Paths paths_;
};

// Made on first need under any umask without ever being open to others
// (directory 0700, private key 0600), a real RSA pair (PEM, the public half not
// beside it under the ".pub" name), then kept.
TEST_F(LoginKeyTest, KeyIsMadeOncePrivateToTheUser) {
  if (!HaveKeygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  const mode_t old = ::umask(0);
  auto r = EnsureLoginKey(paths_);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(ModeOf(paths_.LoginKeyDir), 0700u);
  EXPECT_EQ(ModeOf(paths_.LoginKey), 0600u);
  EXPECT_THAT(Read(paths_.LoginKey), StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_THAT(Read(paths_.LoginKeyPub), StartsWith("ssh-rsa "));
  // Without a public key beside it, ssh signs at once instead of first
  // asking whether the key would do.
  EXPECT_FALSE(platform::Exists(paths_.LoginKey + ".pub"));
  EXPECT_TRUE(Leftovers().empty());

  const std::string key = Read(paths_.LoginKey);
  ASSERT_TRUE(EnsureLoginKey(paths_));
  EXPECT_EQ(Read(paths_.LoginKey), key) << "an existing pair is kept";

  // LoginFor hands out the key (by its absolute path), not a password.
  config::VMConfig vm;
  vm.Login = "key";
  auto login = LoginFor(paths_, vm);
  ASSERT_TRUE(login) << login.error().Message;
  EXPECT_TRUE(login->UsesKey());
  EXPECT_EQ(login->KeyFile, paths_.LoginKey);
  EXPECT_EQ(login->Password, "");
}

// With one file of the pair gone, a new pair replaces the rest.
TEST_F(LoginKeyTest, IncompletePairIsMadeAnew) {
  if (!HaveKeygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  ASSERT_TRUE(EnsureLoginKey(paths_));
  const std::string key = Read(paths_.LoginKey);
  ASSERT_TRUE(platform::Remove(paths_.LoginKeyPub));
  ASSERT_TRUE(EnsureLoginKey(paths_));
  EXPECT_NE(Read(paths_.LoginKey), key);
  EXPECT_THAT(Read(paths_.LoginKeyPub), StartsWith("ssh-rsa "));
}

// A pair that others could read or swap, or that is reached through a
// symbolic link, is refused and left as it is.
TEST_F(LoginKeyTest, UnsafeKeyIsRefused) {
  if (!HaveKeygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  ASSERT_TRUE(EnsureLoginKey(paths_));
  const std::string key = Read(paths_.LoginKey);
  const std::string elsewhere = scratch_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> spoil, repair;
    const char* why;
  } cases[] = {
      {"directory open to others", [this] { ::chmod(paths_.LoginKeyDir.c_str(), 0755); },
       [this] { ::chmod(paths_.LoginKeyDir.c_str(), 0700); },
       "other users have access to it (mode 0755)"},
      {"private key readable by others", [this] { ::chmod(paths_.LoginKey.c_str(), 0644); },
       [this] { ::chmod(paths_.LoginKey.c_str(), 0600); },
       "other users have access to it (mode 0644)"},
      {"directory through a link",
       [&] {
         ASSERT_TRUE(platform::Rename(paths_.LoginKeyDir, elsewhere));
         ASSERT_TRUE(platform::Symlink(elsewhere, paths_.LoginKeyDir));
       },
       [&] {
         ASSERT_TRUE(platform::Remove(paths_.LoginKeyDir));
         ASSERT_TRUE(platform::Rename(elsewhere, paths_.LoginKeyDir));
       },
       "it is a symbolic link"},
      {"private key through a link",
       [&] {
         ASSERT_TRUE(platform::Rename(paths_.LoginKey, elsewhere));
         ASSERT_TRUE(platform::Symlink(elsewhere, paths_.LoginKey));
       },
       [&] {
         ASSERT_TRUE(platform::Remove(paths_.LoginKey));
         ASSERT_TRUE(platform::Rename(elsewhere, paths_.LoginKey));
       },
       "it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto r = EnsureLoginKey(paths_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message, StartsWith("the SSH login key at "));
    EXPECT_THAT(r.error().Message, HasSubstr(c.why));
    c.repair();
    EXPECT_EQ(Read(paths_.LoginKey), key) << "nothing was replaced";
  }
}

// The VM's host key pair: made like the login key (private to the user,
// under any umask), ed25519 with its ".pub" beside it, kept, refused when
// others can read it; its pin is the one known-hosts line for the port.
TEST_F(LoginKeyTest, HostKeyIsMadeOnceAndPinnedPerPort) {
  if (!HaveKeygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  EXPECT_FALSE(PinHostKey(paths_, 2222)) << "a pin without a key";
  const mode_t old = ::umask(0);
  auto r = EnsureHostKey(paths_);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(ModeOf(paths_.HostKeyDir), 0700u);
  EXPECT_EQ(ModeOf(paths_.HostKey), 0600u);
  EXPECT_THAT(Read(paths_.HostKey), StartsWith("-----BEGIN OPENSSH PRIVATE KEY-----"));
  const std::string pub = Read(paths_.HostKeyPub);
  EXPECT_THAT(pub, StartsWith("ssh-ed25519 "));
  EXPECT_FALSE(platform::Exists(paths_.LoginKeyDir)) << "the login key is not made with it";
  ASSERT_TRUE(EnsureHostKey(paths_));
  EXPECT_EQ(Read(paths_.HostKeyPub), pub) << "an existing pair is kept";

  const std::string typeAndKey = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
  for (int64_t port : {2222, 2230}) {
    ASSERT_TRUE(PinHostKey(paths_, port));
    EXPECT_EQ(Read(paths_.KnownHostsFile),
              "[localhost]:" + std::to_string(port) + " " + typeAndKey + "\n");
    EXPECT_EQ(ModeOf(paths_.KnownHostsFile), 0600u);
  }

  ::chmod(paths_.HostKey.c_str(), 0640);
  r = EnsureHostKey(paths_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "the SSH host key at " + paths_.HostKey +
                                   " cannot be used: other users have access to it (mode 0640)");
}

// ssh-keygen failing: its words in the error, and nothing left behind.
TEST_F(LoginKeyTest, KeygenFailureLeavesNothing) {
  test::ScratchDir bin{"tesk-login-bin"};
  ASSERT_TRUE(
      platform::WriteFile(bin / "ssh-keygen", "#!/bin/sh\necho 'no entropy' >&2\nexit 3\n", 0755));
  test::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  auto r = EnsureLoginKey(paths_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "failed to create the SSH login key: exit status 3: no entropy");
  EXPECT_FALSE(platform::Exists(paths_.LoginKeyDir));
  EXPECT_TRUE(Leftovers().empty());
}

// The password login creates no key.
TEST_F(LoginKeyTest, PasswordLoginMakesNoKey) {
  config::VMConfig vm;
  vm.SSHPassword = "pw";
  auto login = LoginFor(paths_, vm);
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->UsesKey());
  EXPECT_EQ(login->Password, "pw");
  EXPECT_FALSE(platform::Exists(paths_.DataDir));
}

// A boot records "key" only for the key login; the commands that reach the
// VM refuse the other setting with a message naming both and the restart,
// and the stop's flush follows what the boot recorded.
TEST_F(LoginKeyTest, BootRecordAndTheOtherSetting) {
  if (!HaveKeygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  config::VMConfig password, key;
  password.SSHPassword = "pw";
  key.SSHPassword = "pw";
  key.Login = "key";

  ASSERT_TRUE(platform::WriteFile(paths_.LoginRecordFile, "key"));
  ASSERT_TRUE(RecordBootLogin(paths_, password));
  EXPECT_FALSE(platform::Exists(paths_.LoginRecordFile)) << "a password boot leaves no record";
  EXPECT_EQ(BootLoginKind(paths_).value(), "password");
  auto r = LoginForRunningVM(paths_, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message,
            "the VM was booted with login = \"password\" but the settings now say login = \"key\"; "
            "restart it to use the new setting: 'tesk stop' then 'tesk start'");
  EXPECT_FALSE(BootLogin(paths_, key).UsesKey());
  EXPECT_EQ(BootLogin(paths_, key).Password, "pw");
  ASSERT_TRUE(LoginForRunningVM(paths_, password));

  ASSERT_TRUE(RecordBootLogin(paths_, key));
  EXPECT_EQ(Read(paths_.LoginRecordFile), "key");
  r = LoginForRunningVM(paths_, password);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message,
            "the VM was booted with login = \"key\" but the settings now say login = \"password\"; "
            "restart it to use the new setting: 'tesk stop' then 'tesk start'");
  EXPECT_TRUE(BootLogin(paths_, password).UsesKey());
  r = LoginForRunningVM(paths_, key);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(r->UsesKey());

  ASSERT_TRUE(platform::WriteFile(paths_.LoginRecordFile, "password?"));
  r = LoginForRunningVM(paths_, password);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "invalid login record in " + paths_.LoginRecordFile);
}

}  // namespace
}  // namespace tesk::vm
