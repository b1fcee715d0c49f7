// The readiness wait's status line: which serial line it shows, how it is
// cleaned and cut, when it says that the guest printed nothing, and when it
// is drawn and erased.
#include "internal/vm/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/platform/files.h"
#include "tests/unit/fake_clock.h"
#include "tests/unit/support.h"

namespace tesk::vm {
namespace {

TEST(LastSerialLine, TakesTheLastLineThatShowsSomething) {
  struct Case {
    std::string tail, want;
  };
  const Case cases[] = {
      {"", ""},
      {"\r\n\r\n", ""},
      {"first\r\nsecond\r\n", "second"},
      // A line still being written counts.
      {"done\r\nhalf a li", "half a li"},
      // Blank and escape-only lines are passed over.
      {"Booting\r\n   \r\n\x1b[0m\r\n", "Booting"},
      // systemd's colours go, their text stays.
      {"[\x1b[0;32m  OK  \x1b[0m] Started ssh.service\r\n", "[  OK  ] Started ssh.service"},
      // A carriage return starts the line anew.
      {"10%\r50%\r", "50%"},
      // Other control characters, C1 controls and bytes that are not UTF-8 go.
      {"a\tb\x07"
       "c\xc2\x85"
       "d\xff"
       "e\r\n",
       "abcde"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e\n",
       "Gr\xc3\xbc\xc3\x9f"
       "e"},
  };
  for (const auto& c : cases) EXPECT_EQ(LastSerialLine(c.tail), c.want) << c.tail;
}

TEST(ProgressText, ShowsSecondsAndTheLatestLine) {
  EXPECT_EQ(ProgressText(3, "", true, "kvm", 80), "Waiting for the VM: 3 s");
  EXPECT_EQ(ProgressText(4, "Linux version 6.1", false, "tcg", 80),
            "Waiting for the VM: 4 s | Linux version 6.1");
}

TEST(ProgressText, FitsTheTerminalWidthLeavingOneColumn) {
  const std::string line(200, 'x');
  EXPECT_EQ(ProgressText(7, line, false, "tcg", 40).size(), 39u);
  // Cut between characters, never inside one.
  EXPECT_EQ(ProgressText(7, "\xc3\xbc\xc3\xbc\xc3\xbc", false, "tcg", 28),
            "Waiting for the VM: 7 s | \xc3\xbc");
}

TEST(ProgressText, NamesTheTcgSettingOnlyForASilentKvmGuestAfterTenSeconds) {
  const std::string hint = "the guest has printed nothing";
  EXPECT_EQ(ProgressText(9, "", true, "kvm", 500).find(hint), std::string::npos);
  const std::string silent = ProgressText(10, "", true, "kvm", 500);
  EXPECT_NE(silent.find(hint), std::string::npos) << silent;
  EXPECT_NE(silent.find("accel = \"tcg\""), std::string::npos) << silent;
  EXPECT_EQ(ProgressText(30, "", true, "tcg", 500).find(hint), std::string::npos);
  EXPECT_EQ(ProgressText(30, "SeaBIOS", false, "kvm", 500), "Waiting for the VM: 30 s | SeaBIOS");
}

// The seconds shown are the clock's: the line is drawn when a new second
// has begun (with the serial log's latest line), not at every tick, and
// erased at the end; hidden, it writes nothing.
TEST(BootProgress, DrawsEachNewSecondOfTheClockAndErases) {
  using namespace std::chrono_literals;
  test::ScratchDir scratch("tesk-progress");
  const std::string serialLog = scratch / "serial.log";
  ASSERT_TRUE(platform::WriteFile(serialLog, "SeaBIOS\r\n"));
  for (bool show : {true, false}) {
    SCOPED_TRACE(show ? "shown" : "hidden");
    test::FakeClock clock;
    clock.Sleep(5s);  // the line counts from its own start
    ::testing::internal::CaptureStderr();
    {
      BootProgress progress(serialLog, "tcg", show, clock);
      progress.Tick();
      clock.Sleep(999ms);
      progress.Tick();
      clock.Sleep(1ms);
      progress.Tick();
      ASSERT_TRUE(platform::WriteFile(serialLog, "SeaBIOS\r\nLinux version 6.1\r\n"));
      clock.Sleep(2500ms);
      progress.Tick();
      progress.Tick();
    }
    const std::string want = show ? "\rWaiting for the VM: 0 s | SeaBIOS\x1b[K"
                                    "\rWaiting for the VM: 1 s | SeaBIOS\x1b[K"
                                    "\rWaiting for the VM: 3 s | Linux version 6.1\x1b[K"
                                    "\r\x1b[K"
                                  : "";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), want);
  }
}

}  // namespace
}  // namespace tesk::vm
