// Run state: the PID and port files, and the status they give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/launch.h"
#include "internal/vm/runstate.h"
#include "internal/vm/settle.h"
#include "internal/vm/stop.h"
#include "internal/workspace/registry.h"
#include "tests/unit/fake_clock.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/runstate_fixture.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using test_support::Ended;
using test_support::EndedPID;
using test_support::kEndsOnTerm;
using test_support::RunStateTest;

// Writes PID and port files into a scratch state directory, starts detached shells as fake VMs,
// and checks what ReadNumberFile, IsRunning and Status make of the pair. A PID counts as the VM
// only when the process is alive and its command line holds "-pidfile" followed by this state
// directory's PID file path; the port matters only after that. SSHPortFromQEMUArgs covers the
// fallback for a missing or unparsable port file. The fake is started before the PID file is
// written, because its PID is known only then.
TEST_F(RunStateTest, ReadNumberFileTrimsWhiteSpaceAndParsesDecimal) {
  struct Case {
    std::string content;
    std::optional<int64_t> want;  // nullopt: parse failure
  } cases[] = {
      {"1234\n", 1234},
      {"  1234  ", 1234},
      {"\t1234\r\n", 1234},
      {"2222", 2222},
      {"\u00a0\u20031234\u3000\n", 1234},  // no-break, em and ideographic spaces
      {"+42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"abc", std::nullopt},
      {"12 34", std::nullopt},
      {"1.5", std::nullopt},
      {"0x1f", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  const std::string path = paths_.StateDir + "/number";
  for (const auto& c : cases) {
    Put(path, c.content);
    auto n = ReadNumberFile(path);
    if (c.want) {
      ASSERT_TRUE(n) << platform::Quote(c.content) << ": " << n.error().Message;
      EXPECT_EQ(*n, *c.want) << platform::Quote(c.content);
    } else {
      ASSERT_FALSE(n) << platform::Quote(c.content) << " gave " << *n;
      // rfind with position 0 is a prefix test, so an error from opening the file ("open ...")
      // would not pass for a parse failure.
      EXPECT_EQ(n.error().Message.rfind("parsing ", 0), 0u) << n.error().Message;
    }
  }
  // A missing file must stay distinguishable from bad content, hence the IsNotFound check beside
  // the message.
  auto missing = ReadNumberFile(paths_.StateDir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message,
            "open " + paths_.StateDir + "/none: no such file or directory");
}

TEST_F(RunStateTest, StatusOfRunningVM) {
  // Without extra arguments SpawnFake adds "-pidfile" and paths_.PIDFile, the pair that makes this
  // shell count as the VM.
  pid_t vm = SpawnFake(kEndsOnTerm);
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm) + "\n");
  Put(paths_.SSHPortFile, "2222");

  EXPECT_TRUE(IsRunning(paths_));
  auto s = Status(paths_);
  ASSERT_TRUE(s) << s.error().Message;
  EXPECT_TRUE(s->Running);
  EXPECT_EQ(s->PID, vm);
  EXPECT_EQ(s->SSHPort, 2222);

  // This command line has no forward rule to fall back on, so the parse error surfaces. It quotes
  // the trimmed text, without the newline.
  Put(paths_.SSHPortFile, "22x\n");
  EXPECT_EQ(Status(paths_).error().Message,
            "invalid SSH port in file: parsing \"22x\": invalid syntax");

  ASSERT_TRUE(platform::Remove(paths_.SSHPortFile));
  EXPECT_EQ(Status(paths_).error().Message, "failed to read SSH port file: open " +
                                                paths_.SSHPortFile + ": no such file or directory");
}

// A running VM without a usable port file (its start was cut short after
// QEMU wrote the PID file) is recovered: the port of the forward rule on
// QEMU's command line is reported and written back. A port file of another
// kind is still refused, and a process without the rule keeps the error.
TEST_F(RunStateTest, StatusRecoversThePortFromQEMUsForwardRule) {
  // An explicit argument list replaces the default one, so "-pidfile" has to be given again for
  // the process to count as the VM.
  pid_t vm = SpawnFake(kEndsOnTerm, {"-pidfile", paths_.PIDFile, "-netdev",
                                     "user,id=n0,hostfwd=tcp:127.0.0.1:2301-:22"});
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm) + "\n");
  for (const char* content : {"<none>", "", "22x\n"}) {
    SCOPED_TRACE(content);
    if (std::string(content) == "<none>") {
      (void)platform::Remove(paths_.SSHPortFile);
    } else {
      // The file has to be spoilt anew each round: the previous Status wrote 2301 back, and
      // reading that would not exercise the recovery.
      Put(paths_.SSHPortFile, content);
    }
    auto s = Status(paths_);
    ASSERT_TRUE(s) << s.error().Message;
    EXPECT_TRUE(s->Running);
    EXPECT_EQ(s->SSHPort, 2301);
    auto written = platform::ReadFile(paths_.SSHPortFile);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, "2301");
  }
  PutOdd(paths_.SSHPortFile, "<dir>");
  ASSERT_FALSE(Status(paths_));
  // The second call gives the same error because the refused directory was not replaced by a
  // recovered port file.
  EXPECT_EQ(Status(paths_).error().Message,
            "failed to read SSH port file: read " + paths_.SSHPortFile + ": is a directory");
}

TEST(SSHPortFromQEMUArgs, FindsTheForwardOfPort22) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(SSHPortFromQEMUArgs({"-netdev", "user,id=n0,hostfwd=tcp:127.0.0.1:2224-:22"}), 2224);
  // The first rule leads to guest port 80, so the search must go on within the same -netdev value:
  // 80 is passed over and 2230 returned.
  EXPECT_EQ(SSHPortFromQEMUArgs({"-m", "1G", "-netdev",
                                 "user,hostfwd=tcp:127.0.0.1:80-:80,"
                                 "hostfwd=tcp:127.0.0.1:2230-:22"}),
            2230);
  // In order: no arguments, a flag without its value, a value without its flag, another guest
  // port, a host port that is no number, and one above 65535.
  for (const Args& args : {Args{}, Args{"-netdev"}, Args{"hostfwd=tcp:127.0.0.1:2224-:22"},
                           Args{"-netdev", "user,hostfwd=tcp:127.0.0.1:2224-:80"},
                           Args{"-netdev", "user,hostfwd=tcp:127.0.0.1:x-:22"},
                           Args{"-netdev", "user,hostfwd=tcp:127.0.0.1:99999-:22"}}) {
    // back() on an empty vector is undefined, so the empty case prints nothing.
    EXPECT_EQ(SSHPortFromQEMUArgs(args), std::nullopt) << (args.empty() ? "" : args.back());
  }
}

TEST_F(RunStateTest, StatusRefusesPortFilesOfOtherKinds) {
  pid_t vm = SpawnFake(kEndsOnTerm);
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm) + "\n");
  const std::string& port = paths_.SSHPortFile;
  // The last two cases pin the limit as inclusive: "2222\n" is 5 bytes, so kNumberFileLimit - 5
  // blanks fill the file exactly to the limit and are accepted, while one blank more is refused.
  struct Case {
    std::string content;  // as PutOdd takes it
    std::string error;
  } cases[] = {
      {"<dir>", "failed to read SSH port file: read " + port + ": is a directory"},
      {"<zero>", "failed to read SSH port file: read " + port + ": not a regular file"},
      {"<fifo>", "failed to read SSH port file: read " + port + ": not a regular file"},
      {"<huge>", "failed to read SSH port file: read " + port + ": file too large"},
      {std::string(kNumberFileLimit - 5, ' ') + "2222\n", ""},
      {std::string(kNumberFileLimit - 4, ' ') + "2222\n",
       "failed to read SSH port file: read " + port + ": file too large"},
  };
  for (const auto& c : cases) {
    // Only the last 8 characters are traced, as the padded cases are nearly all blanks; "<dir>" is
    // shorter and shown whole.
    SCOPED_TRACE(c.content.substr(c.content.size() > 8 ? c.content.size() - 8 : 0));
    PutOdd(port, c.content);
    auto s = Status(paths_);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message;
      EXPECT_EQ(s->SSHPort, 2222);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message, c.error);
    }
  }
}

TEST_F(RunStateTest, NotRunningWhenThePIDFileNamesNoVM) {
  // Alive and with a "-pidfile" of its own: only the path tells it from the VM.
  pid_t foreign = SpawnFake(kEndsOnTerm, {"-pidfile", "/elsewhere/vm.pid"});
  ASSERT_GT(foreign, 0);
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no PID file; else as PutOdd takes it
  } cases[] = {
      {"no PID file", std::nullopt},
      {"letters", "abc\n"},
      {"directory", "<dir>"},
      {"link to /dev/zero", "<zero>"},
      {"FIFO", "<fifo>"},
      {"huge file", "<huge>"},
      {"ended process", std::to_string(EndedPID())},
      {"zero", "0"},
      {"negative", "-4242"},
      {"other process", std::to_string(foreign)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveAll(paths_.PIDFile);
    // A valid port is present in every round, so the SSHPort of 0 below shows that it is not
    // reported without a running VM.
    Put(paths_.SSHPortFile, "2222");
    if (c.content) PutOdd(paths_.PIDFile, *c.content);
    EXPECT_FALSE(IsRunning(paths_));
    auto s = Status(paths_);
    // An unusable PID file means "not running" here, not an error, whereas Stop refuses one it
    // cannot read or parse.
    ASSERT_TRUE(s) << s.error().Message;
    EXPECT_FALSE(s->Running);
    EXPECT_EQ(s->PID, 0);
    EXPECT_EQ(s->SSHPort, 0);
    // Status leaves stale files in place; removing them is left to Stop.
    EXPECT_TRUE(platform::Exists(paths_.SSHPortFile));
  }
}

// A number beyond pid_t must not wrap around onto a live process.
TEST_F(RunStateTest, PIDBeyondProcessIDRangeNamesNoProcess) {
  pid_t vm = SpawnFake(kEndsOnTerm);
  ASSERT_GT(vm, 0);
  // Cut to 32 bits this is exactly vm: for 1234 the file holds 4294968530. The fake carries the
  // right "-pidfile", so a wrapped number would pass as the VM.
  PutStateFiles(std::to_string((int64_t{1} << 32) + vm));
  EXPECT_FALSE(IsRunning(paths_));
  EXPECT_FALSE(RunningVMHasShare(paths_, "ws_00000000"));
  ASSERT_TRUE(Stop(paths_, config::Load(paths_.ConfigFile)));
  EXPECT_TRUE(PresentStateFiles().empty());
  // Gives a wrongly sent signal time to take effect before the process is checked.
  platform::SleepFor(100ms);
  EXPECT_FALSE(Ended(vm));
}

// With a relative state directory QEMU's command line holds the relative
// path tesk passed, and that still identifies the VM.
TEST_F(RunStateTest, RelativeStateDirIdentifiesVM) {
  // The working directory belongs to the whole test process, so it is kept here and restored at
  // the end for later tests.
  std::string cwd = *platform::Getcwd();
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  ::setenv("XDG_STATE_HOME", "rel-state", 1);
  // The paths from SetUp are absolute; they must be worked out again before SpawnFake, which
  // copies paths_.PIDFile into the command line as it stands.
  paths_ = config::PathsFromEnvironment();
  ASSERT_EQ(paths_.PIDFile, "rel-state/tesk/vm.pid");
  ASSERT_TRUE(platform::MakeDirs(paths_.StateDir));
  pid_t vm = SpawnFake(kEndsOnTerm);
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm));
  Put(paths_.SSHPortFile, "2223");
  EXPECT_TRUE(IsRunning(paths_));
  EXPECT_EQ(Status(paths_)->SSHPort, 2223);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace tesk::vm
