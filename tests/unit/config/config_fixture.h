// The settings tests' fixture: a configuration directory of their own and the
// file written into it.
#pragma once

#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "tests/unit/support.h"

namespace tesk::config::test_support {

// Nothing exists at configDir_ or configFile_ until a test creates it, so a test can also load
// from an absent path.
class ConfigTest : public ::testing::Test {
 protected:
  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(platform::MakeDirs(configDir_));
    ASSERT_TRUE(platform::WriteFile(configFile_, text));
  }
  std::string Prefix() const { return "failed to parse config file " + configFile_ + ": "; }

  // Tests set these variables and do not put them back themselves.
  test::ScopedEnv env_{"TESK_MEMORY", "TESK_CPUS", "TESK_ACCEL"};
  test::ScratchDir scratch_{"tesk-config"};
  // Members initialise in declaration order, so scratch_ must stay above dir_, and each path above
  // the one built from it.
  std::string dir_ = scratch_.path();
  std::string configDir_ = dir_ + "/tesk";
  std::string configFile_ = configDir_ + "/tesk.toml";
};

}  // namespace tesk::config::test_support
