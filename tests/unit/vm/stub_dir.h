// A scratch directory with stand-in programs for the vm unit tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/files.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "tests/unit/support.h"

namespace tesk::vm::test_support {

// A scratch directory with stand-in programs; while it lives, PATH is that
// directory alone (plus the system directories when asked for).
class StubDir {
 public:
  explicit StubDir(bool keepSystemPath = false)
      : path_("PATH", keepSystemPath ? dir_ + ":" + platform::GetEnv("PATH") : dir_) {}
  // A shell script named `name`; each run appends "$SSHPASS|$*" to NAME.log.
  void Add(const std::string& name, const std::string& body) {
    const std::string log = dir_ + "/" + name + ".log";
    std::string script = "#!/bin/sh\necho \"$SSHPASS|$*\" >>'" + log + "'\n" + body + "\n";
    ASSERT_TRUE(platform::WriteFile(dir_ + "/" + name, script, 0755));
  }
  std::vector<std::string> Calls(const std::string& name) const {
    std::vector<std::string> lines;
    auto text = platform::ReadFile(dir_ + "/" + name + ".log");
    if (!text) return lines;
    for (std::string_view line : platform::SplitLines(*text)) lines.emplace_back(line);
    return lines;
  }
  const std::string& path() const { return dir_; }

 private:
  test::ScratchDir scratch_{"tesk-vm"};
  std::string dir_ = scratch_.path();
  test::ScopedEnv path_;
};

}  // namespace tesk::vm::test_support
