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
#include "internal/platform/files.h"
#include "internal/platform/process.h"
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
    config::DataDir = scratch_ / "data";
    config::StateDir = scratch_ / "state";
    config::LoginKeyDir = config::DataDir + "/login-key";
    config::LoginKey = config::LoginKeyDir + "/id_rsa";
    config::LoginKeyPub = config::LoginKeyDir + "/authorized_keys";
    config::LoginRecordFile = config::StateDir + "/vm.login";
    ASSERT_TRUE(platform::MakeDirs(config::StateDir));
  }
  static bool HaveKeygen() {
    auto r = platform::RunCommand(platform::Command::Quiet("ssh-keygen", {"-?"}));
    return r.has_value();
  }
  // Entries of DataDir other than the key's own directory.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    auto r = platform::RunCommand({.program = "ls",
                                   .args = {"-A", config::DataDir},
                                   .in = platform::Stream::Null(),
                                   .out = platform::Stream::Capture(),
                                   .err = platform::Stream::Null()});
    if (!r) return found;
    size_t start = 0;
    for (size_t nl; (nl = r->output.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string name = r->output.substr(start, nl - start);
      if (name != "login-key") found.push_back(name);
    }
    return found;
  }

  test::ScratchDir scratch_{"tesk-login"};
};

// Made on first need under any umask without ever being open to others
// (directory 0700, private key 0600), a real RSA pair (PEM, the public half not
// beside it under the ".pub" name), then kept.
TEST_F(LoginKeyTest, KeyIsMadeOncePrivateToTheUser) {
  if (!HaveKeygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  const mode_t old = ::umask(0);
  auto r = EnsureLoginKey();
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ModeOf(config::LoginKeyDir), 0700u);
  EXPECT_EQ(ModeOf(config::LoginKey), 0600u);
  EXPECT_THAT(Read(config::LoginKey), StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_THAT(Read(config::LoginKeyPub), StartsWith("ssh-rsa "));
  // Without a public key beside it, ssh signs at once instead of first
  // asking whether the key would do.
  EXPECT_FALSE(platform::Exists(config::LoginKey + ".pub"));
  EXPECT_TRUE(Leftovers().empty());

  const std::string key = Read(config::LoginKey);
  ASSERT_TRUE(EnsureLoginKey());
  EXPECT_EQ(Read(config::LoginKey), key) << "an existing pair is kept";

  // LoginFor hands out the key (by its absolute path), not a password.
  config::VMConfig vm;
  vm.Login = "key";
  auto login = LoginFor(vm);
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_TRUE(login->UsesKey());
  EXPECT_EQ(login->KeyFile, config::LoginKey);
  EXPECT_EQ(login->Password, "");
}

// With one file of the pair gone, a new pair replaces the rest.
TEST_F(LoginKeyTest, IncompletePairIsMadeAnew) {
  if (!HaveKeygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  ASSERT_TRUE(EnsureLoginKey());
  const std::string key = Read(config::LoginKey);
  ASSERT_TRUE(platform::Remove(config::LoginKeyPub));
  ASSERT_TRUE(EnsureLoginKey());
  EXPECT_NE(Read(config::LoginKey), key);
  EXPECT_THAT(Read(config::LoginKeyPub), StartsWith("ssh-rsa "));
}

// A pair that others could read or swap, or that is reached through a
// symbolic link, is refused and left as it is.
TEST_F(LoginKeyTest, UnsafeKeyIsRefused) {
  if (!HaveKeygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  ASSERT_TRUE(EnsureLoginKey());
  const std::string key = Read(config::LoginKey);
  const std::string elsewhere = scratch_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> spoil, repair;
    const char* why;
  } cases[] = {
      {"directory open to others", [] { ::chmod(config::LoginKeyDir.c_str(), 0755); },
       [] { ::chmod(config::LoginKeyDir.c_str(), 0700); },
       "other users have access to it (mode 0755)"},
      {"private key readable by others", [] { ::chmod(config::LoginKey.c_str(), 0644); },
       [] { ::chmod(config::LoginKey.c_str(), 0600); },
       "other users have access to it (mode 0644)"},
      {"directory through a link",
       [&] {
         ASSERT_TRUE(platform::Rename(config::LoginKeyDir, elsewhere));
         ASSERT_TRUE(platform::Symlink(elsewhere, config::LoginKeyDir));
       },
       [&] {
         ASSERT_TRUE(platform::Remove(config::LoginKeyDir));
         ASSERT_TRUE(platform::Rename(elsewhere, config::LoginKeyDir));
       },
       "it is a symbolic link"},
      {"private key through a link",
       [&] {
         ASSERT_TRUE(platform::Rename(config::LoginKey, elsewhere));
         ASSERT_TRUE(platform::Symlink(elsewhere, config::LoginKey));
       },
       [&] {
         ASSERT_TRUE(platform::Remove(config::LoginKey));
         ASSERT_TRUE(platform::Rename(elsewhere, config::LoginKey));
       },
       "it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto r = EnsureLoginKey();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("the SSH login key at "));
    EXPECT_THAT(r.error().message, HasSubstr(c.why));
    c.repair();
    EXPECT_EQ(Read(config::LoginKey), key) << "nothing was replaced";
  }
}

// ssh-keygen failing: its words in the error, and nothing left behind.
TEST_F(LoginKeyTest, KeygenFailureLeavesNothing) {
  test::ScratchDir bin{"tesk-login-bin"};
  ASSERT_TRUE(
      platform::WriteFile(bin / "ssh-keygen", "#!/bin/sh\necho 'no entropy' >&2\nexit 3\n", 0755));
  test::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  auto r = EnsureLoginKey();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to create the SSH login key: exit status 3: no entropy");
  EXPECT_FALSE(platform::Exists(config::LoginKeyDir));
  EXPECT_TRUE(Leftovers().empty());
}

// The password login creates no key.
TEST_F(LoginKeyTest, PasswordLoginMakesNoKey) {
  config::VMConfig vm;
  vm.SSHPassword = "pw";
  auto login = LoginFor(vm);
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->UsesKey());
  EXPECT_EQ(login->Password, "pw");
  EXPECT_FALSE(platform::Exists(config::DataDir));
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

  ASSERT_TRUE(platform::WriteFile(config::LoginRecordFile, "key"));
  ASSERT_TRUE(RecordBootLogin(password));
  EXPECT_FALSE(platform::Exists(config::LoginRecordFile)) << "a password boot leaves no record";
  EXPECT_EQ(BootLoginKind().value(), "password");
  auto r = LoginForRunningVM(key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "the VM was booted with login = \"password\" but the settings now say login = \"key\"; "
            "restart it to use the new setting: 'tesk stop' then 'tesk start'");
  EXPECT_FALSE(BootLogin(key).UsesKey());
  EXPECT_EQ(BootLogin(key).Password, "pw");
  ASSERT_TRUE(LoginForRunningVM(password));

  ASSERT_TRUE(RecordBootLogin(key));
  EXPECT_EQ(Read(config::LoginRecordFile), "key");
  r = LoginForRunningVM(password);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "the VM was booted with login = \"key\" but the settings now say login = \"password\"; "
            "restart it to use the new setting: 'tesk stop' then 'tesk start'");
  EXPECT_TRUE(BootLogin(password).UsesKey());
  r = LoginForRunningVM(key);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->UsesKey());

  ASSERT_TRUE(platform::WriteFile(config::LoginRecordFile, "password?"));
  r = LoginForRunningVM(password);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid login record in " + config::LoginRecordFile);
}

}  // namespace
}  // namespace tesk::vm
