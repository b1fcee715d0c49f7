// The vm table's opt-in keys: accelerator and multiplexing, login, shares, new
// directories, time limits and the workspace.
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
#include "tests/unit/config/config_fixture.h"
#include "tests/unit/support.h"

namespace tesk::config {
namespace {

using test_support::ConfigTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The opt-in keys: off (and "kvm") unless set, checked values, and the
// TESK_ACCEL override read like TESK_MEMORY.
TEST_F(ConfigTest, AccelAndMultiplexSettings) {
  // Rows fill these fields by position, so a field added or moved here must be matched in every
  // row. A row expects success when its error is empty; in a failing row the accel and multiplex
  // values are only fillers that no check reads.
  struct Case {
    const char* name;
    const char* text;
    // Because "" here means unset, a row cannot express a variable that is set but empty; that
    // state is tried separately after the loops.
    const char* env;  // TESK_ACCEL, "" for unset
    const char* accel;
    bool multiplex;
    const char* error;  // whole message, or "" for success
  };
  // Faults found in the file are expected to start with this prefix, so each row holds only the
  // text that follows it.
  const std::string file = Prefix();
  // Table and key names match in any case, but values must match exactly: "Accel" is accepted as a
  // key while "TCG" is refused as a value. The two rows with a variable show it beating the file's
  // "kvm" and also working with an empty file.
  const Case cases[] = {
      {"defaults", "[vm]\ncpus = 2\n", "", "kvm", false, ""},
      {"both set", "[vm]\naccel = \"tcg\"\nssh_multiplex = true\n", "", "tcg", true, ""},
      {"explicit defaults", "[vm]\naccel = \"kvm\"\nssh_multiplex = false\n", "", "kvm", false, ""},
      {"names without regard to case", "[VM]\nAccel = \"tcg\"\nSSH_Multiplex = true\n", "", "tcg",
       true, ""},
      {"variable over the file", "[vm]\naccel = \"kvm\"\n", "tcg", "tcg", false, ""},
      {"variable without a file key", "", "kvm", "kvm", false, ""},
      {"unknown accelerator", "[vm]\naccel = \"hvf\"\n", "", "", false,
       "vm.accel must be \"kvm\" or \"tcg\", not \"hvf\""},
      {"accelerator in capitals", "[vm]\naccel = \"TCG\"\n", "", "", false,
       "vm.accel must be \"kvm\" or \"tcg\", not \"TCG\""},
      {"empty accelerator", "[vm]\naccel = \"\"\n", "", "", false,
       "vm.accel must be \"kvm\" or \"tcg\", not \"\""},
      {"accel of wrong type", "[vm]\naccel = 1\n", "", "", false,
       "vm.accel must be a string, not an integer"},
      {"multiplex of wrong type", "[vm]\nssh_multiplex = \"yes\"\n", "", "", false,
       "vm.ssh_multiplex must be a boolean, not a string"},
  };
  for (const Case& c : cases) {
    // Every row runs the same assertions, so the trace is what tells which row a failure came
    // from.
    SCOPED_TRACE(c.name);
    WriteConfig(c.text);
    // The variable has to be put in place before Load runs, as the row expects Load to see it.
    if (*c.env != '\0') {
      setenv("TESK_ACCEL", c.env, 1);
    } else {
      // The environment belongs to the whole process and outlives a row. Without this, the "kvm"
      // set by "variable without a file key" would still be there when "unknown accelerator" runs,
      // and that row would no longer test the file's value alone.
      unsetenv("TESK_ACCEL");
    }
    auto cfg = Load(configFile_);
    if (*c.error == '\0') {
      // ASSERT leaves the test at once, so the value below is not read from a failed load; it also
      // means the remaining rows are not run.
      ASSERT_TRUE(cfg) << cfg.error().Message;
      EXPECT_EQ(cfg->VM.Accel, c.accel);
      EXPECT_EQ(cfg->VM.SSHMultiplex, c.multiplex);
    } else {
      ASSERT_FALSE(cfg);
      // The whole message is compared, not a part of it, so any change of wording in the loader
      // has to be made in these tables too.
      EXPECT_EQ(cfg.error().Message, file + c.error);
    }
  }

  // A bad variable names the variable, whatever the file says.
  for (const char* bad : {"xen", " tcg", "KVM"}) {
    // The file holds a valid value on purpose: a failure can then only come from the variable. "
    // tcg" shows that blanks are not trimmed, and "KVM" that case counts here as it does in the
    // file.
    WriteConfig("[vm]\naccel = \"tcg\"\n");
    setenv("TESK_ACCEL", bad, 1);
    auto cfg = Load(configFile_);
    ASSERT_FALSE(cfg) << bad;
    // No file prefix is expected here, since the fault lies in the environment and not in the
    // file.
    EXPECT_EQ(cfg.error().Message,
              std::string("TESK_ACCEL must be \"kvm\" or \"tcg\", not \"") + bad + "\"");
  }
  // This differs from unsetenv: the variable exists with an empty value. The file says "tcg"
  // rather than the default "kvm", so the check below proves that the file's value was kept and
  // not merely that the default was used.
  setenv("TESK_ACCEL", "", 1);
  WriteConfig("[vm]\naccel = \"tcg\"\n");
  auto cfg = Load(configFile_);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  EXPECT_EQ(cfg->VM.Accel, "tcg") << "an empty TESK_ACCEL counts as unset";
}

// vm.login: "password" unless set, only the two values, a string.
TEST_F(ConfigTest, LoginSetting) {
  // The rows cover the dotted form vm.login as well as the [vm] table, and both must give the same
  // result. Key names ignore case, yet the value "Key" is refused.
  struct Case {
    const char* text;
    const char* login;
    const char* error;  // after the file's prefix, or "" for success
  } cases[] = {
      {"[vm]\ncpus = 2\n", "password", ""},
      {"[vm]\nlogin = \"key\"\n", "key", ""},
      {"[vm]\nlogin = \"password\"\n", "password", ""},
      {"[VM]\nLogin = \"key\"\n", "key", ""},
      {"vm.login = \"key\"\n", "key", ""},
      {"[vm]\nlogin = \"Key\"\n", "", "vm.login must be \"password\" or \"key\", not \"Key\""},
      {"[vm]\nlogin = \"\"\n", "", "vm.login must be \"password\" or \"key\", not \"\""},
      {"[vm]\nlogin = true\n", "", "vm.login must be a string, not a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfig(c.text);
    auto cfg = Load(configFile_);
    if (*c.error == '\0') {
      ASSERT_TRUE(cfg) << cfg.error().Message;
      EXPECT_EQ(cfg->VM.Login, c.login);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message, Prefix() + c.error);
    }
  }
}

// The share setting: "9p" unless set, only the two kinds, and the daemon's
// program taken as written.
TEST_F(ConfigTest, ShareSettings) {
  // The two settings are independent: a virtiofsd path is kept even when share is "9p", and its
  // blank in "/opt/v d/virtiofsd" must survive unchanged. A row that sets neither expects "9p" and
  // an empty path.
  struct Case {
    const char* text;
    const char* share;
    const char* virtiofsd;
    const char* error;  // whole message after the file's prefix, or ""
  };
  const Case cases[] = {
      {"[vm]\ncpus = 2\n", "9p", "", ""},
      {"[vm]\nshare = \"virtiofs\"\n", "virtiofs", "", ""},
      {"[vm]\nshare = \"9p\"\nvirtiofsd = \"/opt/v d/virtiofsd\"\n", "9p", "/opt/v d/virtiofsd",
       ""},
      {"[vm]\nshare = \"virtio-fs\"\n", "", "",
       "vm.share must be \"9p\" or \"virtiofs\", not \"virtio-fs\""},
      {"[vm]\nshare = \"VIRTIOFS\"\n", "", "",
       "vm.share must be \"9p\" or \"virtiofs\", not \"VIRTIOFS\""},
      {"[vm]\nshare = true\n", "", "", "vm.share must be a string, not a boolean"},
      {"[vm]\nvirtiofsd = 3\n", "", "", "vm.virtiofsd must be a string, not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfig(c.text);
    auto cfg = Load(configFile_);
    if (*c.error == '\0') {
      ASSERT_TRUE(cfg) << cfg.error().Message;
      EXPECT_EQ(cfg->VM.Share, c.share);
      // Checked on every successful row, so a row that sets only share also proves that the path
      // stays empty.
      EXPECT_EQ(cfg->VM.Virtiofsd, c.virtiofsd);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message, Prefix() + c.error);
    }
  }
}

// vm.new_directories: "refuse" unless set, only the two values, a string.
TEST_F(ConfigTest, NewDirectoriesSetting) {
  // The first row sets a different vm key, which shows that the default holds when the table is
  // present but this key is not.
  struct Case {
    const char* text;
    const char* value;
    const char* error;  // after the file's prefix, or "" for success
  } cases[] = {
      {"[vm]\nshare = \"9p\"\n", "refuse", ""},
      {"[vm]\nnew_directories = \"restart\"\n", "restart", ""},
      {"[vm]\nnew_directories = \"refuse\"\n", "refuse", ""},
      {"[VM]\nNew_Directories = \"restart\"\n", "restart", ""},
      {"[vm]\nnew_directories = \"Restart\"\n", "",
       "vm.new_directories must be \"refuse\" or \"restart\", not \"Restart\""},
      {"[vm]\nnew_directories = \"hotplug\"\n", "",
       "vm.new_directories must be \"refuse\" or \"restart\", not \"hotplug\""},
      {"[vm]\nnew_directories = 1\n", "", "vm.new_directories must be a string, not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfig(c.text);
    auto cfg = Load(configFile_);
    if (*c.error == '\0') {
      ASSERT_TRUE(cfg) << cfg.error().Message;
      EXPECT_EQ(cfg->VM.NewDirectories, c.value);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message, Prefix() + c.error);
    }
  }
}

// The time limits: seconds as an integer or a float, from 1 ms to a day,
// whole milliseconds; unset keys keep the usual 2 min, 30 s and 10 s, and
// the login's first retry pause 200 ms.
TEST_F(ConfigTest, TimeLimitSettings) {
  using namespace std::chrono_literals;
  struct Case {
    const char* text;
    // Expected values in milliseconds; literals such as 2min convert without loss, here to 120000
    // ms. Failing rows put 0ms in all three, which no check reads.
    std::chrono::milliseconds boot, stop, sync;
    const char* error;  // whole message after the file's prefix, or ""
    // Placed last with a default so that rows about the other limits can leave it out; only the
    // row that sets login_retry_pause to 0.01 gives its own value, 10ms.
    std::chrono::milliseconds retryPause = 200ms;
  };
  const std::string file = Prefix();
  // Both ends of the range are accepted: 0.001 gives 1ms and 86400 a full day, while 0 and 86401
  // are refused. The nan row matters because every ordered comparison with NaN is false, so a
  // check that only asks whether the number is too small or too large would let it through.
  const Case cases[] = {
      {"[vm]\ncpus = 2\n", 2min, 30s, 10s, ""},
      {"[vm]\nboot_timeout = 300\nstop_timeout = 5\nsync_timeout = 1\n", 300s, 5s, 1s, ""},
      {"[vm]\nboot_timeout = 0.25\nStop_Timeout = 1.5\n", 250ms, 1500ms, 10s, ""},
      {"[vm]\nsync_timeout = 0.001\n", 2min, 30s, 1ms, ""},
      {"[vm]\nboot_timeout = 86400\n", 86400s, 30s, 10s, ""},
      {"[vm]\nboot_timeout = 0\n", 0ms, 0ms, 0ms,
       "vm.boot_timeout must be between 0.001 and 86400 seconds, not 0"},
      {"[vm]\nstop_timeout = -1.5\n", 0ms, 0ms, 0ms,
       "vm.stop_timeout must be between 0.001 and 86400 seconds, not -1.5"},
      {"[vm]\nsync_timeout = nan\n", 0ms, 0ms, 0ms,
       "vm.sync_timeout must be between 0.001 and 86400 seconds, not nan"},
      {"[vm]\nboot_timeout = inf\n", 0ms, 0ms, 0ms,
       "vm.boot_timeout must be between 0.001 and 86400 seconds, not inf"},
      {"[vm]\nboot_timeout = 86401\n", 0ms, 0ms, 0ms,
       "vm.boot_timeout must be between 0.001 and 86400 seconds, not 86401"},
      {"[vm]\nboot_timeout = \"2m\"\n", 0ms, 0ms, 0ms,
       "vm.boot_timeout must be a number of seconds, not a string"},
      {"[vm]\nlogin_retry_pause = 0.01\n", 2min, 30s, 10s, "", 10ms},
      {"[vm]\nlogin_retry_pause = 0\n", 0ms, 0ms, 0ms,
       "vm.login_retry_pause must be between 0.001 and 86400 seconds, not 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfig(c.text);
    auto cfg = Load(configFile_);
    if (*c.error == '\0') {
      ASSERT_TRUE(cfg) << cfg.error().Message;
      // All four limits are compared on each successful row, so setting one key is also shown to
      // leave the others at their defaults. The key names differ from the fields: boot_timeout
      // lands in ReadinessTimeout and sync_timeout in FlushLimit.
      EXPECT_EQ(cfg->VM.ReadinessTimeout, c.boot);
      EXPECT_EQ(cfg->VM.StopTimeout, c.stop);
      EXPECT_EQ(cfg->VM.FlushLimit, c.sync);
      EXPECT_EQ(cfg->VM.LoginRetryPause, c.retryPause);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message, file + c.error);
    }
  }
}

// Where run works by default: "shared" unless set, or "copy".
TEST_F(ConfigTest, WorkspaceSetting) {
  struct Case {
    const char* text;
    const char* workspace;
    const char* error;  // whole message after the file's prefix, or ""
  };
  // "shared" appears both as the default and as an explicit value, so writing the default out must
  // load the same as leaving it out.
  const Case cases[] = {
      {"[vm]\ncpus = 2\n", "shared", ""},
      {"[vm]\nworkspace = \"copy\"\n", "copy", ""},
      {"[vm]\nworkspace = \"shared\"\n", "shared", ""},
      {"[vm]\nworkspace = \"Copy\"\n", "",
       "vm.workspace must be \"shared\" or \"copy\", not \"Copy\""},
      {"[vm]\nworkspace = 1\n", "", "vm.workspace must be a string, not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfig(c.text);
    auto cfg = Load(configFile_);
    if (*c.error == '\0') {
      ASSERT_TRUE(cfg) << cfg.error().Message;
      EXPECT_EQ(cfg->VM.Workspace, c.workspace);
    } else {
      // Reading the error is only valid when the load failed, so the test stops here if a bad
      // value was accepted.
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message, Prefix() + c.error);
    }
  }
}

}  // namespace
}  // namespace tesk::config
