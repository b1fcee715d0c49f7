// What a boot attempt undoes: the records until QEMU is launched, the file
// limit until it is restored, and nothing once the boot commits.
#include "internal/vm/boot_attempt.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "internal/config/paths.h"
#include "internal/platform/files.h"
#include "internal/platform/system.h"
#include "tests/unit/support.h"

namespace tesk::vm {
namespace {

class BootAttemptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.SharesFile = dir_ / "shares";
    paths_.LoginRecordFile = dir_ / "vm.login";
    for (const std::string* f : {&paths_.SharesFile, &paths_.LoginRecordFile}) {
      ASSERT_TRUE(platform::WriteFileAtomic(*f, "record\n", 0600));
    }
  }
  bool recordsThere() const {
    return platform::Exists(paths_.SharesFile) && platform::Exists(paths_.LoginRecordFile);
  }
  bool recordsGone() const {
    return !platform::Exists(paths_.SharesFile) && !platform::Exists(paths_.LoginRecordFile);
  }

  test::ScratchDir dir_;
  config::Paths paths_;
};

TEST_F(BootAttemptTest, RecordsGoUnlessQEMUWasLaunchedOrTheBootCommitted) {
  struct Case {
    const char* name;
    bool launched;
    bool committed;
    bool kept;
  };
  for (const Case& c :
       {Case{"failed before the launch", false, false, false},
        Case{"failed after the launch", true, false, true}, Case{"committed", true, true, true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    {
      BootAttempt attempt(paths_);
      (void)attempt.HoldInterrupts();
      if (c.launched) attempt.Launched();
      if (c.committed) attempt.Commit();
    }
    EXPECT_TRUE(c.kept ? recordsThere() : recordsGone());
  }
}

TEST_F(BootAttemptTest, TheRaisedFileLimitIsPutBackOnceWhateverTheOutcome) {
  auto limit = platform::GetOpenFileLimit();
  ASSERT_TRUE(limit);
  const uint64_t soft = limit->Soft;
  ASSERT_GT(soft, 64u);
  {
    BootAttempt attempt(paths_);
    attempt.FileLimitRaised(soft - 1);
  }
  EXPECT_EQ(platform::GetOpenFileLimit()->Soft, soft - 1);
  ASSERT_TRUE(platform::SetOpenFileSoftLimit(soft));
  {
    // Restored at the launch's end: the commit after it does not undo it
    // again, nor does a later raise by someone else get lowered.
    BootAttempt attempt(paths_);
    attempt.FileLimitRaised(soft - 1);
    attempt.RestoreFileLimit();
    EXPECT_EQ(platform::GetOpenFileLimit()->Soft, soft - 1);
    ASSERT_TRUE(platform::SetOpenFileSoftLimit(soft));
    attempt.Launched();
  }
  EXPECT_EQ(platform::GetOpenFileLimit()->Soft, soft);
}

}  // namespace
}  // namespace tesk::vm
