// Loading tesk.toml: the defaults, the files that load and those that fail,
// unknown keys, the environment's overrides and the order of errors.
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

// Compares three settings at once. EXPECT lets the comparison go on after a mismatch, so one wrong
// setting does not hide the next, and `what` names the case in the failure text.
void ExpectVM(const VMConfig& got, const std::string& memory, int64_t cpus,
              const std::string& password, const std::string& what) {
  EXPECT_EQ(got.Memory, memory) << what;
  EXPECT_EQ(got.CPUs, cpus) << what;
  EXPECT_EQ(got.SSHPassword, password) << what;
}

// An absent file is no error. The first load runs before the tesk directory exists; the second has
// a regular file where that directory belongs, so the path below it cannot be resolved.
TEST_F(ConfigTest, DefaultsWithoutFile) {
  auto cfg = Load(configFile_);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  // 30G, 30 and wren are the built-in values; the tables of the later tests expect them wherever a
  // case leaves a key out.
  ExpectVM(cfg->VM, "30G", 30, "wren", "no config dir");
  EXPECT_FALSE(platform::Exists(configDir_));  // nothing is created

  // A path whose status cannot be queried is skipped as well.
  ASSERT_TRUE(platform::WriteFile(configDir_, "a file, not a directory"));
  cfg = Load(configFile_);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  ExpectVM(cfg->VM, "30G", 30, "wren", "config dir is a file");
}

TEST_F(ConfigTest, FilesThatLoad) {
  // The last three fields are the complete result, so a case that sets one key also shows that the
  // other two keep their defaults.
  struct Case {
    const char* name;
    const char* text;
    const char* memory;
    int64_t cpus;
    const char* password;
  };
  // The strings pass through two layers of escapes, C++ and then TOML. A hex escape in C++ takes
  // every hex digit that follows, which is why the literal is split before "code". TOML drops a
  // newline right after the opening triple quotes, and five closing quotes leave two in the value:
  // '''''  ends a string whose last characters are ''. A backslash at a line's end removes the
  // newline and the blanks after it, so "a" and "   b" join to "ab". The cases with -3 and 0 show
  // that cpus has no lower limit of 1 here.
  const Case cases[] = {
      {"empty", "", "30G", 30, "wren"},
      {"other tables only", "[other]\nmemory = 1\n[vmx]\ncpus = \"x\"\n", "30G", 30, "wren"},
      {"only cpus", "[vm]\ncpus = 8\n", "30G", 8, "wren"},
      {"all keys", "[vm]\nmemory = \"4G\"\ncpus = 2\nssh_password = \"pw\"\n", "4G", 2, "pw"},
      {"dotted keys", "vm.memory = \"1G\"\nvm.cpus = -3\n", "1G", -3, "wren"},
      {"inline table", "vm = { ssh_password = \"\", memory = \"\" }\n", "", 30, ""},
      {"sub-table header", "[vm.extra]\nx = 1\n[vm]\ncpus = 0\n", "30G", 0, "wren"},
      {"other keys ignored", "[vm]\ncpus = 8\ndisk = 1.5\n", "30G", 8, "wren"},
      {"names without regard to case", "[VM]\nMEMORY = \"2G\"\nCpus = 3\nSSH_Password = \"p\"\n",
       "2G", 3, "p"},
      {"long s folds to s", "[vm]\n\"cpu\xC5\xBF\" = 5\n", "30G", 5, "wren"},
      {"exact table beats a case-folded one", "[VM]\ncpus = 1\n[vm]\ncpus = 2\n", "30G", 2, "wren"},
      {"exact key beats a case-folded one", "[vm]\nCPUS = 1\ncpus = 2\nMemory = \"x\"\n", "x", 2,
       "wren"},
      {"later case-folded key wins", "[vm]\nCPUS = 1\nCpus = 2\n", "30G", 2, "wren"},
      {"TOML integer forms", "[vm]\ncpus = 0x10\n", "30G", 16, "wren"},
      {"non-ASCII in strings and comments",
       "# \xC3\xBCn\xC3\xAF"
       "code\n[vm]\nssh_password = \"p\xC3\xA4ss\" # \xC2\xA1s\xC3\xAD!\n"
       "memory = '''\n\xC2\xB5'''\n",
       "\xC2\xB5", 30, "p\xC3\xA4ss"},
      {"line-ending backslash", "[vm]\nmemory = \"\"\"a\\\n   b\"\"\"\n", "ab", 30, "wren"},
      {"non-ASCII after a line-ending backslash", "[vm]\nmemory = \"\"\"a\\\n  \xC3\xA9\"\"\"\n",
       "a\xC3\xA9", 30, "wren"},
      {"literal strings keep quotes and backslashes",
       "[vm]\nmemory = 'a\"\\b\xE2\x82\xAC'\nssh_password = '''\n'x\"\\\n'''''\n",
       "a\"\\b\xE2\x82\xAC", 30, "'x\"\\\n''"},
      {"multi-line basic string ending in quotes",
       "[vm]\nmemory = \"\"\"\xF0\x9F\x98\x80\"\"\"\"\"\n", "\xF0\x9F\x98\x80\"\"", 30, "wren"},
  };
  for (const Case& c : cases) {
    WriteConfig(c.text);
    auto cfg = Load(configFile_);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Message;
    ExpectVM(cfg->VM, c.memory, c.cpus, c.password, c.name);
  }
}

// Keys of the vm table that no setting reads are each one warning, naming
// the nearest known key when one is close; the rest of the file still
// applies.
TEST_F(ConfigTest, UnknownKeysWarn) {
  struct Case {
    const char* name;
    const char* text;
    // Complete texts, since the lists are compared whole: a missing, surplus or repeated warning
    // fails the case.
    std::vector<std::string> warnings;
  };
  const std::string in = configFile_ + ": unknown key ";
  // In the first case CPUS and the key with the long s both fold to cpus. Only one value can be
  // kept, yet neither key is warned about. A sub-table counts as a key of its parent, so
  // [vm.memroy] is reported like a misspelt value.
  const Case cases[] = {
      {"known keys, any case", "[VM]\nNetwork = \"none\"\nCPUS = 2\n\"cpu\xC5\xBF\" = 3\n", {}},
      {"other tables", "[other]\nnetwrok = 1\n", {}},
      {"swapped letters",
       "[vm]\nnetwrok = \"none\"\ncpus = 4\n",
       {in + "\"netwrok\" in the vm table is ignored (did you mean \"network\"?)"}},
      {"two unknown keys, in the table's spelling",
       "[VM]\nallowed = [\"a.example\"]\nfrobnicate = true\n",
       {in + "\"allowed\" in the VM table is ignored (did you mean \"allow\"?)",
        in + "\"frobnicate\" in the VM table is ignored"}},
      {"a short key is not guessed at",
       "[vm]\nab = 1\n",
       {in + "\"ab\" in the vm table is ignored"}},
      {"a sub-table",
       "[vm.memroy]\nx = 1\n",
       {in + "\"memroy\" in the vm table is ignored (did you mean \"memory\"?)"}},
  };
  for (const Case& c : cases) {
    WriteConfig(c.text);
    auto cfg = Load(configFile_);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Message;
    std::vector<std::string> got = cfg->Warnings;
    // Both lists are sorted because the order of the warnings is not part of what is tested.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.warnings;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
  // The warning does not stand in for the setting: the known keys apply.
  WriteConfig("[vm]\nnetwrok = \"none\"\ncpus = 4\n");
  auto cfg = Load(configFile_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->VM.CPUs, 4);
  // The file says "none", but under a misspelt key, so the network policy stays at its default.
  EXPECT_EQ(cfg->VM.Network, "open");
}

TEST(NearestKeyTest, Suggestions) {
  // A list of its own keeps the expected suggestions steady when the real settings change.
  const std::vector<std::string_view> known = {"memory", "cpus",         "network",
                                               "allow",  "stop_timeout", "sync_timeout"};
  struct Case {
    const char* key;
    const char* want;
  };
  // The accepted keys are at most two edits from their match, with letter case ignored: "allowed"
  // loses two letters to become "allow", "cpu" gains one to become "cpus". The edits must also be
  // fewer than the letters of the key, or a very short key would match almost anything.
  const Case cases[] = {
      {"netwrok", "network"},
      {"NETWORK", "network"},
      {"cpu", "cpus"},
      {"allowed", "allow"},
      {"stop_timout", "stop_timeout"},
      {"sync_timeouts", "sync_timeout"},
      {"mem", ""},  // three edits away
      {"cp", ""},   // two edits, but as many as the key has letters
      {"egress", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NearestKey(c.key, known), c.want) << c.key;
}

TEST_F(ConfigTest, FilesThatFail) {
  struct Case {
    const char* name;
    const char* text;
    // Looked for anywhere in the message; the file prefix is checked apart from it.
    const char* cause;
  };
  const Case cases[] = {
      {"memory as integer", "[vm]\nmemory = 8\n", "vm.memory must be a string, not an integer"},
      {"cpus as string", "[vm]\ncpus = \"8\"\n", "vm.cpus must be an integer, not a string"},
      {"cpus as float", "[vm]\ncpus = 8.0\n", "vm.cpus must be an integer, not a float"},
      {"password as boolean", "[vm]\nssh_password = true\n",
       "vm.ssh_password must be a string, not a boolean"},
      {"password as table", "[vm.ssh_password]\n", "vm.ssh_password must be a string, not a table"},
      {"case-folded key of wrong type", "[Vm]\nCPUS = [1]\n",
       "Vm.CPUS must be an integer, not an array"},
      {"vm as string", "vm = \"x\"\n", "vm must be a table, not a string"},
      {"vm as array of tables", "[[vm]]\ncpus = 1\n", "vm must be a table, not an array"},
      {"syntax error", "[vm\ncpus = 1\n", "line 1"},
      {"missing value", "[vm]\ncpus =\n", "line 2"},
      {"duplicate key", "[vm]\ncpus = 1\ncpus = 2\n", "line 3"},
      {"invalid UTF-8", "[vm]\nmemory = \"\xFF\"\n", ""},
      // Non-ASCII text reaches undefined behaviour inside the TOML library,
      // which is therefore given ASCII text only.
      {"non-ASCII after a bare key", "vm\xEF\xBB\xAF{\n", "non-ASCII character outside a string"},
      {"non-ASCII after a value", "[vm]\ncpus = 1 \xC2\xA1\n", "(line 2, column 10)"},
      {"backslash before non-ASCII", "[vm]\nmemory = \"\"\"a\\\xEF\xBB\xB8\"\"\"\n",
       "invalid escape"},
      {"backslash before non-ASCII, one line", "[vm]\nmemory = \"\\\xC3\xA9\"\n", "invalid escape"},
      // A NUL would cut the value short where it is passed on.
      {"NUL in memory", "[vm]\nmemory = \"1G\\u0000-x\"\n",
       "vm.memory must not contain a NUL character"},
      {"NUL in the password", "[vm]\nssh_password = \"a\\u0000b\"\n",
       "vm.ssh_password must not contain a NUL character"},
      {"NUL in a multi-line string, key in capitals", "[VM]\nMemory = \"\"\"\\u0000\"\"\"\n",
       "VM.Memory must not contain a NUL character"},
      {"NUL in accel", "[vm]\naccel = \"tcg\\u0000\"\n",
       "vm.accel must not contain a NUL character"},
      {"NUL in the virtiofsd program", "[vm]\nvirtiofsd = \"/opt/vfsd\\u0000-x\"\n",
       "vm.virtiofsd must not contain a NUL character"},
  };
  for (const Case& c : cases) {
    WriteConfig(c.text);
    auto cfg = Load(configFile_);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_THAT(cfg.error().Message, StartsWith(Prefix())) << c.name;
    EXPECT_THAT(cfg.error().Message, HasSubstr(c.cause)) << c.name;
    EXPECT_EQ(*platform::ReadFile(configFile_), c.text) << c.name;  // never written
  }
}

TEST_F(ConfigTest, DirectoryAtThePath) {
  // Creates a directory under the file's own name. Unlike an absent path, this one exists and
  // cannot be read as a file, so the load must fail.
  ASSERT_TRUE(platform::MakeDirs(configFile_));
  auto cfg = Load(configFile_);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message, StartsWith(Prefix()));
  EXPECT_THAT(cfg.error().Message, HasSubstr("is a directory"));
}

// Root reads any file, so under root the load runs in a child that has
// given up root for the nobody account.
TEST_F(ConfigTest, FileWithoutReadPermission) {
  WriteConfig("[vm]\ncpus = 1\n");
  // Mode 0 takes away every permission bit, the owner's included.
  ASSERT_EQ(chmod(configFile_.c_str(), 0), 0);
  if (geteuid() != 0) {
    auto cfg = Load(configFile_);
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Message, StartsWith(Prefix()));
    EXPECT_THAT(cfg.error().Message, HasSubstr("permission denied"));
    return;
  }
  // The other account needs search permission on both directories; without it the child would be
  // stopped before it reached the file, and the file's own mode would go untested.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(configDir_.c_str(), 0755), 0);
  // The child has its own copy of memory, so its message has to come back through a pipe.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. Exit codes 2 and 3 tell a failed set-up from a failed write.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto cfg = Load(configFile_);
    // "loaded" lacks the prefix, so a load that wrongly succeeds fails the parent's checks.
    std::string msg = cfg ? "loaded" : cfg.error().Message;
    if (write(out[1], msg.data(), msg.size()) < 0) _exit(3);
    // _exit skips destructors and exit handlers, which leaves the fixture's clean-up and the test
    // report to the parent alone.
    _exit(0);
  }
  // While the parent holds a write end, read would never see the end of the data.
  close(out[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // The wait comes after the pipe is drained, because a child blocked on a full pipe would never
  // exit.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_THAT(msg, StartsWith(Prefix()));
  EXPECT_THAT(msg, HasSubstr("permission denied"));
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  WriteConfig("[vm]\nmemory = \"4G\"\ncpus = 8\nssh_password = \"pw\"\n");
  setenv("TESK_CPUS", "4", 1);
  auto cfg = Load(configFile_);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  // Only cpus changes; memory and the password still come from the file.
  ExpectVM(cfg->VM, "4G", 4, "pw", "TESK_CPUS over the file");

  setenv("TESK_MEMORY", " 16 G ", 1);  // taken unchanged
  cfg = Load(configFile_);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  // TESK_CPUS is still set from the step before, so 4 is expected again.
  ExpectVM(cfg->VM, " 16 G ", 4, "pw", "TESK_MEMORY over the file");

  // The variables are set to empty strings, not removed, and the file's 4G and 8 come back.
  setenv("TESK_MEMORY", "", 1);
  setenv("TESK_CPUS", "", 1);
  cfg = Load(configFile_);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  ExpectVM(cfg->VM, "4G", 8, "pw", "empty variables count as unset");
}

// No file is written, so TESK_CPUS alone decides the result.
TEST_F(ConfigTest, CpusVariableParsing) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;  // nullopt: rejected with `reason`
    const char* reason;
  };
  // The variable takes an optional sign and decimal digits, nothing else: "007" is 7, and "0x10"
  // is refused although the file accepts it as 16. The two limits are those of int64_t, and one
  // step beyond either is out of range rather than bad syntax. The message quotes the text with
  // escapes, so a real newline shows up as a backslash and an n.
  const Case cases[] = {
      {"4", 4, ""},
      {"+4", 4, ""},
      {"-1", -1, ""},
      {"0", 0, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {" 4", std::nullopt, "parsing \" 4\": invalid syntax"},
      {"4 ", std::nullopt, "parsing \"4 \": invalid syntax"},
      {"4\n", std::nullopt, "parsing \"4\\n\": invalid syntax"},
      {"4.0", std::nullopt, "parsing \"4.0\": invalid syntax"},
      {"0x10", std::nullopt, "parsing \"0x10\": invalid syntax"},
      {"1_0", std::nullopt, "parsing \"1_0\": invalid syntax"},
      {"+", std::nullopt, "parsing \"+\": invalid syntax"},
      {"--1", std::nullopt, "parsing \"--1\": invalid syntax"},
      {"four", std::nullopt, "parsing \"four\": invalid syntax"},
      {"9223372036854775808", std::nullopt, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", std::nullopt,
       "parsing \"-9223372036854775809\": value out of range"},
  };
  for (const Case& c : cases) {
    setenv("TESK_CPUS", c.text, 1);
    auto cfg = Load(configFile_);
    if (c.want) {
      ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().Message;
      EXPECT_EQ(cfg->VM.CPUs, *c.want) << c.text;
    } else {
      ASSERT_FALSE(cfg) << c.text;
      // The message names the variable and carries no file prefix.
      EXPECT_EQ(cfg.error().Message, std::string("TESK_CPUS must be a valid integer: ") + c.reason);
    }
  }
}

TEST_F(ConfigTest, ErrorOrder) {
  // A bad TESK_CPUS fails the load even when the file and TESK_MEMORY are fine.
  WriteConfig("[vm]\ncpus = 8\n");
  setenv("TESK_MEMORY", "1G", 1);
  setenv("TESK_CPUS", "x", 1);
  auto cfg = Load(configFile_);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message, StartsWith("TESK_CPUS must be a valid integer: "));

  // A bad file is reported before the variables are looked at.
  WriteConfig("[vm]\ncpus = \"8\"\n");
  // TESK_CPUS still holds "x", so two errors are present and the file's one must win.
  cfg = Load(configFile_);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message, StartsWith(Prefix()));
}

}  // namespace
}  // namespace tesk::config
