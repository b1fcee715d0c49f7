// The registry tests' fixture: a state directory of their own, and entries made
// from a path.
#pragma once

#include "internal/workspace/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/system.h"
#include "internal/platform/utf8.h"
#include "internal/workspace/json_reader.h"
#include "internal/workspace/layout_reader.h"
#include "internal/workspace/writer.h"
#include "tests/unit/support.h"

namespace tesk::workspace {

// Readable failure output for entries.
inline void PrintTo(const Workspace& w, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(w.HostPath) << ", " << w.Hash << ", " << w.MountTag << ", "
      << w.GuestPath << "}";
}

}  // namespace tesk::workspace

namespace tesk::workspace::test_support {

// Each test gets its own scratch directory. SetUp only works out the registry file's path and
// creates nothing, so a test starts with no registry until it makes one. The umask and the working
// directory belong to the whole process, so TearDown puts both back for the tests that follow.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ + "/state/workspaces.json";
    // Modes of created files would otherwise depend on the caller's umask; with 022 a file created
    // with 0666 gets 0644.
    old_mask_ = umask(022);
    auto cwd = platform::Getcwd();
    ASSERT_TRUE(cwd);
    old_cwd_ = *cwd;
  }
  void TearDown() override {
    umask(old_mask_);
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  }

  // Writes `text` as the registry file and loads it.
  platform::Result<Registry> LoadText(const std::string& text) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(platform::MakeDirs(dir_ + "/state"));
    EXPECT_TRUE(platform::WriteFile(file_, text));
    return Load(file_);
  }

  // Ordered by host path, so a comparison does not depend on the order List gives.
  static std::vector<Workspace> Sorted(const Registry& r) {
    std::vector<Workspace> list = r.List();
    std::sort(list.begin(), list.end(),
              [](const Workspace& a, const Workspace& b) { return a.HostPath < b.HostPath; });
    return list;
  }

  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
  // becomes 0644.
  static mode_t ModeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Must stay declared before dir_, whose initializer reads it.
  test::ScratchDir scratch_{"tesk-registry"};
  std::string dir_ = scratch_.path();
  std::string file_;
  std::string old_cwd_;
  mode_t old_mask_;
  config::Paths paths_;
};

// The tag and the guest path both come from the path's hash: a hash h gives "ws_h" and
// "/workspace/h".
inline Workspace Made(const std::string& path) {
  std::string h = Hash(path);
  return {path, h, "ws_" + h, "/workspace/" + h};
}

}  // namespace tesk::workspace::test_support
