#include "tests/unit/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/config/paths.h"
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

TEST(SavedPathsTest, PutsEveryPathVariableBack) {
  ScopedEnv home("HOME", "/home/saved");
  ScopedEnv xdg{"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
  config::InitPaths();
  const std::string state = config::StateDir, lock = config::BootLock, flake = config::UserFlake;
  {
    SavedPaths saved;
    ::setenv("HOME", "/elsewhere", 1);
    config::InitPaths();
    ASSERT_NE(config::StateDir, state);
    config::BootLock = "changed";
  }
  EXPECT_EQ(config::StateDir, state);
  EXPECT_EQ(config::BootLock, lock);
  EXPECT_EQ(config::UserFlake, flake);
}

}  // namespace
}  // namespace tesk::test
