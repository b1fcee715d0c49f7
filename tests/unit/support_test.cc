#include "tests/unit/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"

namespace tesk::test {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScratchDirTest, RemovesEverythingIncludingReadOnlyDirectories) {
  std::string path;
  {
    ScratchDir dir("tesk-support");
    path = dir.path();
    EXPECT_EQ(path.find("/tesk-support."), path.rfind('/'));
    ASSERT_TRUE(platform::MakeDirs(dir / "a/b"));
    ASSERT_TRUE(platform::WriteFile(dir / "a/b/f", "x"));
    ASSERT_EQ(chmod((dir / "a/b").c_str(), 0500), 0);
    ASSERT_EQ(chmod((dir / "a").c_str(), 0500), 0);
  }
  EXPECT_FALSE(platform::Exists(path));
}

TEST(ScopedEnvTest, SetsAndUnsetsForTheScopeOnly) {
  ::setenv("TESK_SUPPORT_A", "before", 1);
  ::unsetenv("TESK_SUPPORT_B");
  {
    ScopedEnv a("TESK_SUPPORT_A", std::nullopt);
    ScopedEnv b("TESK_SUPPORT_B", "set");
    EXPECT_EQ(Env("TESK_SUPPORT_A"), std::nullopt);
    EXPECT_EQ(Env("TESK_SUPPORT_B"), "set");
    {
      ScopedEnv both{"TESK_SUPPORT_A", "TESK_SUPPORT_B"};
      EXPECT_EQ(Env("TESK_SUPPORT_B"), std::nullopt);
      ::setenv("TESK_SUPPORT_A", "inner", 1);
    }
    EXPECT_EQ(Env("TESK_SUPPORT_A"), std::nullopt);
    EXPECT_EQ(Env("TESK_SUPPORT_B"), "set");
  }
  EXPECT_EQ(Env("TESK_SUPPORT_A"), "before");
  EXPECT_EQ(Env("TESK_SUPPORT_B"), std::nullopt);
  ::unsetenv("TESK_SUPPORT_A");
}

TEST(PathsUnderTest, LayoutUnderTheHomeWhateverTheEnvironmentSays) {
  ScopedEnv home("HOME", "/home/other");
  ScopedEnv xdg("XDG_STATE_HOME", "/xdg/state");
  const config::Paths p = PathsUnder("/home/t");
  EXPECT_EQ(p.StateDir, "/home/t/.local/state/tesk");
  EXPECT_EQ(p.PIDFile, "/home/t/.local/state/tesk/vm.pid");
  EXPECT_EQ(p.DataDir, "/home/t/.local/share/tesk");
  EXPECT_EQ(p.ConfigFile, "/home/t/.config/tesk/tesk.toml");
  // The environment is as it was.
  EXPECT_EQ(Env("HOME"), "/home/other");
  EXPECT_EQ(Env("XDG_STATE_HOME"), "/xdg/state");
  EXPECT_EQ(config::PathsFromEnvironment().StateDir, "/xdg/state/tesk");
}

}  // namespace
}  // namespace tesk::test
