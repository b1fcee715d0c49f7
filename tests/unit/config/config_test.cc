/*
 * Drives the configuration loader from end to end: a test puts TOML text at the fixture's path,
 * sets environment variables where it needs them, and compares the loaded settings or the error
 * text. The cases cover defaults, name matching, type and range checks, warnings, overrides and
 * the order of errors. GoogleTest builds a new fixture for each test, so tests share no paths or
 * members. Within one test the file and the variables carry over from one load to the next, which
 * several expected values depend on.
 */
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

namespace tesk::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds the paths and the environment guard for one test. The directory for the settings is named
// but not created, which lets a test begin with no file, or put something else in its place.
class ConfigTest : public ::testing::Test {
 protected:
  // Creates the directory on first use and replaces the file's content on later calls, so a loop
  // can load one text after another. A failed ASSERT returns from this helper only, not from the
  // test that called it.
  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(platform::MakeDirs(configDir_));
    ASSERT_TRUE(platform::WriteFile(configFile_, text));
  }
  // The start of the errors that concern the file. Errors about an environment variable do not
  // have it, so checking for it also shows where an error came from.
  std::string Prefix() const { return "failed to parse config file " + configFile_ + ": "; }

  // These are the variables that the tests of overrides change with setenv and leave set when they
  // end.
  test::ScopedEnv env_{"TESK_MEMORY", "TESK_CPUS", "TESK_ACCEL"};
  test::ScratchDir scratch_{"tesk-config"};
  // Initialised from scratch_, and the two paths below build on it in turn; the declaration order
  // must stay as it is.
  std::string dir_ = scratch_.path();
  std::string configDir_ = dir_ + "/tesk";
  std::string configFile_ = configDir_ + "/tesk.toml";
};

// `what` is printed with each comparison, since a failure inside this helper would otherwise not
// say which case was being checked.
void ExpectVM(const VMConfig& got, const std::string& memory, int64_t cpus,
              const std::string& password, const std::string& what) {
  EXPECT_EQ(got.Memory, memory) << what;
  EXPECT_EQ(got.CPUs, cpus) << what;
  EXPECT_EQ(got.SSHPassword, password) << what;
}

// Covers two ways for the file to be absent: its directory is missing, or a component of the path
// is not a directory. Both must give the defaults and not an error.
TEST_F(ConfigTest, DefaultsWithoutFile) {
  auto cfg = Load(configFile_);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  ExpectVM(cfg->VM, "30G", 30, "wren", "no config dir");
  // A load only reads; it must not leave a settings directory behind.
  EXPECT_FALSE(platform::Exists(configDir_));  // nothing is created

  // A path whose status cannot be queried is skipped as well.
  ASSERT_TRUE(platform::WriteFile(configDir_, "a file, not a directory"));
  cfg = Load(configFile_);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  ExpectVM(cfg->VM, "30G", 30, "wren", "config dir is a file");
}

TEST_F(ConfigTest, FilesThatLoad) {
  // Each case gives all three results, with 30G, 30 and wren standing for keys that the text does
  // not set.
  struct Case {
    const char* name;
    const char* text;
    const char* memory;
    int64_t cpus;
    const char* password;
  };
  // Table and key names match without regard to case, but an exact name is preferred: with [VM]
  // cpus = 1 and [vm] cpus = 2 the result is 2. Between two inexact names the later one counts, so
  // CPUS = 1 followed by Cpus = 2 gives 2 as well. Tables with other names are not looked into,
  // which is why memory = 1 under [other] raises no type error. An empty string in the file is a
  // value: it replaces the default memory and password.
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
    // ASSERT ends the test at the first text that does not load, because cfg would hold no
    // settings to compare.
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
    std::vector<std::string> warnings;
  };
  // The shared head of the warnings; each case adds the key, the table as the file spells it and,
  // where there is one, the suggestion.
  const std::string in = configFile_ + ": unknown key ";
  // "allowed" is two letters longer than "allow" and gets a suggestion; "frobnicate" is close to
  // nothing and gets none. Keys outside the vm table are not checked, so netwrok under [other]
  // stays silent.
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
    // A copy, so that sorting leaves the loaded configuration as it was.
    std::vector<std::string> got = cfg->Warnings;
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.warnings;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
  // The warning does not stand in for the setting: the known keys apply.
  WriteConfig("[vm]\nnetwrok = \"none\"\ncpus = 4\n");
  // An unknown key never fails the load by itself; it is reported through Warnings on a result
  // that is otherwise complete.
  auto cfg = Load(configFile_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->VM.CPUs, 4);
  // "open" is the default: the value "none" was given to netwrok, and the suggested name is not
  // applied on the user's behalf.
  EXPECT_EQ(cfg->VM.Network, "open");
}

TEST(NearestKeyTest, Suggestions) {
  // Passed in by the test, so the results do not depend on which settings the program has.
  const std::vector<std::string_view> known = {"memory", "cpus",         "network",
                                               "allow",  "stop_timeout", "sync_timeout"};
  struct Case {
    const char* key;
    const char* want;
  };
  // Two limits show in these cases. "mem" needs three more letters to become "memory" and is too
  // far away. "cp" needs two to become "cpus", which would be near enough for a longer key, but
  // two edits could rewrite the whole of a key with two letters.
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
    // Stops before error() is read, as a successful load would have no error to give.
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_THAT(cfg.error().Message, StartsWith(Prefix())) << c.name;
    EXPECT_THAT(cfg.error().Message, HasSubstr(c.cause)) << c.name;
    EXPECT_EQ(*platform::ReadFile(configFile_), c.text) << c.name;  // never written
  }
}

TEST_F(ConfigTest, DirectoryAtThePath) {
  // MakeDirs is given the path of the file itself, so the last component becomes a directory too.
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
  // The permission bits are cleared after the write, as the file could not be written afterwards
  // by an ordinary user.
  ASSERT_EQ(chmod(configFile_.c_str(), 0), 0);
  // An ordinary user is already refused by mode 0, so the load can run in this process.
  if (geteuid() != 0) {
    auto cfg = Load(configFile_);
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Message, StartsWith(Prefix()));
    EXPECT_THAT(cfg.error().Message, HasSubstr("permission denied"));
    return;
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // Both directories are opened to other accounts so that the refusal comes from the file's mode
  // and not from the way to it.
  ASSERT_EQ(chmod(configDir_.c_str(), 0755), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    // setgid needs the privilege that setuid gives away, so the order cannot be swapped. A failure
    // ends the child with 2, which the parent reports as its status.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto cfg = Load(configFile_);
    // Whatever happens is sent as text; "loaded" would fail the prefix check in the parent.
    std::string msg = cfg ? "loaded" : cfg.error().Message;
    if (write(out[1], msg.data(), msg.size()) < 0) _exit(3);
    // Leaves without running destructors or exit handlers, so the child neither cleans up the
    // parent's scratch directory nor reports a test result.
    _exit(0);
  }
  // Must come before the read loop, which ends only when no process holds the write end any more.
  close(out[1]);
  std::string msg;
  char buf[512];
  // One read may return only part of the message, so the pieces are collected until read gives 0
  // at the end or a negative value on error.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting before the pipe is empty could hang both processes if the message were larger than the
  // pipe can hold.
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
  // The variable replaces one setting and leaves the others to the file: cpus goes from 8 to 4,
  // memory stays 4G.
  ExpectVM(cfg->VM, "4G", 4, "pw", "TESK_CPUS over the file");

  setenv("TESK_MEMORY", " 16 G ", 1);  // taken unchanged
  cfg = Load(configFile_);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  // The blanks around and inside " 16 G " survive, so the value is neither trimmed nor checked
  // here. cpus is still 4 because TESK_CPUS has not been reset.
  ExpectVM(cfg->VM, " 16 G ", 4, "pw", "TESK_MEMORY over the file");

  // An empty variable must not blank out the memory setting or be parsed as a number; both
  // settings return to the file's values.
  setenv("TESK_MEMORY", "", 1);
  setenv("TESK_CPUS", "", 1);
  cfg = Load(configFile_);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  ExpectVM(cfg->VM, "4G", 8, "pw", "empty variables count as unset");
}

// The opt-in keys: off (and "kvm") unless set, checked values, and the
// TESK_ACCEL override read like TESK_MEMORY.
TEST_F(ConfigTest, AccelAndMultiplexSettings) {
  // A case expects either the two settings or an error. When `error` has text, the accel and
  // multiplex fields are not looked at.
  struct Case {
    const char* name;
    const char* text;
    const char* env;  // TESK_ACCEL, "" for unset
    const char* accel;
    bool multiplex;
    const char* error;  // whole message, or "" for success
  };
  const std::string file = Prefix();
  // Key names are matched without regard to case, values are not: "Accel" is accepted as a key,
  // while "TCG" is refused as a value. The file with only cpus set shows the defaults, "kvm" and
  // false.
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
    SCOPED_TRACE(c.name);
    WriteConfig(c.text);
    if (*c.env != '\0') {
      setenv("TESK_ACCEL", c.env, 1);
    } else {
      // A value set by an earlier case would otherwise still override this one's file.
      unsetenv("TESK_ACCEL");
    }
    auto cfg = Load(configFile_);
    if (*c.error == '\0') {
      ASSERT_TRUE(cfg) << cfg.error().Message;
      EXPECT_EQ(cfg->VM.Accel, c.accel);
      EXPECT_EQ(cfg->VM.SSHMultiplex, c.multiplex);
    } else {
      ASSERT_FALSE(cfg);
      // The whole message is compared, so any added or changed wording fails the case.
      EXPECT_EQ(cfg.error().Message, file + c.error);
    }
  }

  // A bad variable names the variable, whatever the file says.
  for (const char* bad : {"xen", " tcg", "KVM"}) {
    WriteConfig("[vm]\naccel = \"tcg\"\n");
    setenv("TESK_ACCEL", bad, 1);
    auto cfg = Load(configFile_);
    ASSERT_FALSE(cfg) << bad;
    EXPECT_EQ(cfg.error().Message,
              std::string("TESK_ACCEL must be \"kvm\" or \"tcg\", not \"") + bad + "\"");
  }
  // The loop left "KVM" in the variable, which would fail this load. The file says "tcg" because
  // the default "kvm" could not show that the file was used.
  setenv("TESK_ACCEL", "", 1);
  WriteConfig("[vm]\naccel = \"tcg\"\n");
  auto cfg = Load(configFile_);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  EXPECT_EQ(cfg->VM.Accel, "tcg") << "an empty TESK_ACCEL counts as unset";
}

// vm.login: "password" unless set, only the two values, a string.
TEST_F(ConfigTest, LoginSetting) {
  // `login` is compared only when the load is expected to succeed.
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
  // The accepted cases reach the setting through a plain table, a table in capitals and a dotted
  // key. "Key" as a value is refused, since only names are matched without regard to case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfig(c.text);
    auto cfg = Load(configFile_);
    if (*c.error == '\0') {
      ASSERT_TRUE(cfg) << cfg.error().Message;
      EXPECT_EQ(cfg->VM.Login, c.login);
    } else {
      ASSERT_FALSE(cfg);
      // Compared in full, so the message must list both permitted values and quote the rejected
      // one.
      EXPECT_EQ(cfg.error().Message, Prefix() + c.error);
    }
  }
}

// The time limits: seconds as an integer or a float, from 1 ms to a day,

// The share setting: "9p" unless set, only the two kinds, and the daemon's
// program taken as written.
TEST_F(ConfigTest, ShareSettings) {
  // Two settings are checked together because a file may give one without the other.
  struct Case {
    const char* text;
    const char* share;
    const char* virtiofsd;
    const char* error;  // whole message after the file's prefix, or ""
  };
  // The settings do not depend on each other: share = "virtiofs" loads without a program, and a
  // program is kept while share is "9p". The path "/opt/v d/virtiofsd" contains a blank and must
  // come back whole, not split into words. Near misses such as "virtio-fs" are refused rather than
  // mapped to a known kind.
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
      EXPECT_EQ(cfg->VM.Virtiofsd, c.virtiofsd);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message, Prefix() + c.error);
    }
  }
}

// vm.new_directories: "refuse" unless set, only the two values, a string.
TEST_F(ConfigTest, NewDirectoriesSetting) {
  // The first case sets a different key, so its "refuse" is the default and not a value read from
  // the file.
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
  // Both spellings of the key name load, while "Restart" with a capital is refused as a value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfig(c.text);
    auto cfg = Load(configFile_);
    if (*c.error == '\0') {
      ASSERT_TRUE(cfg) << cfg.error().Message;
      EXPECT_EQ(cfg->VM.NewDirectories, c.value);
    } else {
      ASSERT_FALSE(cfg);
      // The key in the message is written with the file's spelling, and the refusal cases all use
      // the lower-case form.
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
    // Typed as milliseconds, so 2min, 30s and 250ms convert without loss and compare directly with
    // the loaded limits.
    std::chrono::milliseconds boot, stop, sync;
    const char* error;  // whole message after the file's prefix, or ""
    // The default initialiser stands last so that cases about the other limits can leave it out
    // and still check the usual pause.
    std::chrono::milliseconds retryPause = 200ms;
  };
  const std::string file = Prefix();
  // Seconds become milliseconds: 0.25 gives 250ms and 0.001 gives the smallest limit, 1ms. A day
  // is 24 * 3600 = 86400 seconds, which is still accepted; 86401 is not. nan has a case of its own
  // because it compares false with both bounds, so a test for "too small or too large" alone would
  // let it through. "2m" is refused for its type, as units are not understood. The 0ms entries of
  // the failing cases are not compared.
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
      // The fields go by other names than the keys: boot_timeout sets ReadinessTimeout and
      // sync_timeout sets FlushLimit.
      EXPECT_EQ(cfg->VM.ReadinessTimeout, c.boot);
      EXPECT_EQ(cfg->VM.StopTimeout, c.stop);
      EXPECT_EQ(cfg->VM.FlushLimit, c.sync);
      // Checked in the other cases too, which shows that setting another limit leaves the pause at
      // 200ms.
      EXPECT_EQ(cfg->VM.LoginRetryPause, c.retryPause);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message, file + c.error);
    }
  }
}

// Runs without a file, so cpus would be 30 if a variable were ignored; each expected number
// differs from that.
TEST_F(ConfigTest, CpusVariableParsing) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;  // nullopt: rejected with `reason`
    const char* reason;
  };
  // INT64_MAX and INT64_MIN must load exactly, and the next number outward must fail as out of
  // range instead of wrapping round. Blanks, digit separators, a second sign and a bare "+" are
  // syntax errors. A number such as "0" or "-1" is accepted, as the parser checks the form and not
  // whether the count makes sense.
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
    // Overwrites the previous case's value, so no reset is needed between rounds.
    setenv("TESK_CPUS", c.text, 1);
    auto cfg = Load(configFile_);
    if (c.want) {
      ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().Message;
      EXPECT_EQ(cfg->VM.CPUs, *c.want) << c.text;
    } else {
      ASSERT_FALSE(cfg) << c.text;
      // The reason quotes the offending text, with a newline shown as an escape so that the
      // message stays on one line.
      EXPECT_EQ(cfg.error().Message, std::string("TESK_CPUS must be a valid integer: ") + c.reason);
    }
  }
}

TEST_F(ConfigTest, ErrorOrder) {
  // A bad TESK_CPUS fails the load even when the file and TESK_MEMORY are fine.
  WriteConfig("[vm]\ncpus = 8\n");
  // A valid TESK_MEMORY does not help: one bad variable is enough to lose the whole result.
  setenv("TESK_MEMORY", "1G", 1);
  setenv("TESK_CPUS", "x", 1);
  auto cfg = Load(configFile_);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message, StartsWith("TESK_CPUS must be a valid integer: "));

  // A bad file is reported before the variables are looked at.
  WriteConfig("[vm]\ncpus = \"8\"\n");
  // The variable is still "x". The file prefix on the error shows that loading stopped at the
  // file.
  cfg = Load(configFile_);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message, StartsWith(Prefix()));
}

}  // namespace
}  // namespace tesk::config

namespace tesk::config {
namespace {

// The sandbox keys: network policy, allow list, resolve overrides, forwards,
// memory reclaim and discards; each error names the key and, for a list, the
// entry.
TEST_F(ConfigTest, SandboxSettings) {
  {
    // A vm table without sandbox keys must behave as if the features did not exist: open network,
    // empty lists, reclaim and discard off.
    WriteConfig("[vm]\ncpus = 2\n");
    auto cfg = Load(configFile_);
    ASSERT_TRUE(cfg) << cfg.error().Message;
    EXPECT_EQ(cfg->VM.Network, "open");
    // Tells "open" by default from "open" by choice, which Network alone cannot do.
    EXPECT_FALSE(cfg->VM.NetworkSet);
    EXPECT_TRUE(cfg->VM.Allow.empty());
    EXPECT_TRUE(cfg->VM.Forwards.empty());
    EXPECT_FALSE(cfg->VM.MemoryReclaim);
    EXPECT_FALSE(cfg->VM.Discard);
  }
  {
    // One file with every sandbox key, to show that they load side by side.
    WriteConfig(
        "[vm]\nnetwork = \"allowlist\"\nallow = [\"*.example.org\", \"10.0.2.2:8000\"]\n"
        "egress_resolve = [\"a.test:80:127.0.0.1\"]\nforward = [\"3000\", \"8080:80\", 9000]\n"
        "memory_reclaim = true\ndiscard = true\n");
    auto cfg = Load(configFile_);
    ASSERT_TRUE(cfg) << cfg.error().Message;
    EXPECT_EQ(cfg->VM.Network, "allowlist");
    EXPECT_TRUE(cfg->VM.NetworkSet);
    EXPECT_EQ(cfg->VM.Allow, (std::vector<std::string>{"*.example.org", "10.0.2.2:8000"}));
    EXPECT_EQ(cfg->VM.EgressResolve, std::vector<std::string>{"a.test:80:127.0.0.1"});
    // ASSERT, because the lines below index the list and a shorter one would be read past its end.
    ASSERT_EQ(cfg->VM.Forwards.size(), 3u);
    EXPECT_EQ(cfg->VM.Forwards[0].Host, 3000);
    // The entry "3000" names one port, which is used on both sides.
    EXPECT_EQ(cfg->VM.Forwards[0].Guest, 3000);
    EXPECT_EQ(cfg->VM.Forwards[1].Host, 8080);
    EXPECT_EQ(cfg->VM.Forwards[1].Guest, 80);
    // The bare integer 9000 is read like the string "9000".
    EXPECT_EQ(cfg->VM.Forwards[2].Guest, 9000);
    EXPECT_TRUE(cfg->VM.MemoryReclaim);
    EXPECT_TRUE(cfg->VM.Discard);
  }
  struct Case {
    const char* text;
    const char* error;
  };
  // Wrong types are caught for the list and for its elements, with different wording. Port 0, a
  // missing side and a name in place of a number are refused, and so is 70000, since a port has 16
  // bits and ends at 65535. The last forward case repeats host port 3000 with another guest port:
  // two forwards cannot listen on the same host port.
  for (const Case& c : std::vector<Case>{
           {"network = \"closed\"",
            "vm.network must be \"open\", \"none\" or \"allowlist\", not \"closed\""},
           {"network = true", "vm.network must be a string, not a boolean"},
           {"allow = \"example.com\"", "vm.allow must be an array of strings, not a string"},
           {"allow = [1]", "vm.allow must be an array of strings, not one holding an integer"},
           {"allow = [\"ok.test\", \"*\"]", "vm.allow: \"*\": "},
           {"allow = [\"bücher.de\"]", "vm.allow: \"bücher.de\": international host names"},
           {"egress_resolve = [\"a.test:80\"]", "vm.egress_resolve: \"a.test:80\": "},
           {"forward = [\"0\"]", "vm.forward: \"0\": \"0\" is not a port"},
           {"forward = [\"80:\"]", "vm.forward: \"80:\": "},
           {"forward = [\"a:80\"]", "vm.forward: \"a:80\": "},
           {"forward = [70000]", "vm.forward: \"70000\": "},
           {"forward = [\"3000\", \"3000:80\"]", "vm.forward: host port 3000 is forwarded twice"},
           {"memory_reclaim = \"yes\"", "vm.memory_reclaim must be a boolean, not a string"},
           {"discard = 1", "vm.discard must be a boolean, not an integer"},
       }) {
    SCOPED_TRACE(c.text);
    WriteConfig(std::string("[vm]\n") + c.text + "\n");
    auto cfg = Load(configFile_);
    ASSERT_FALSE(cfg);
    // The prefix and the case's text form one expected beginning, so nothing may stand between
    // them; what follows is not compared.
    EXPECT_THAT(cfg.error().Message, StartsWith(Prefix() + c.error));
  }
}

// Where run works by default: "shared" unless set, or "copy".
TEST_F(ConfigTest, WorkspaceSetting) {
  // `workspace` matters only to cases that load; the others are judged by `error` alone.
  struct Case {
    const char* text;
    const char* workspace;
    const char* error;  // whole message after the file's prefix, or ""
  };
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
    // An empty `error` marks a case that must load; otherwise loading must fail with exactly that
    // text after the prefix.
    if (*c.error == '\0') {
      ASSERT_TRUE(cfg) << cfg.error().Message;
      EXPECT_EQ(cfg->VM.Workspace, c.workspace);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message, Prefix() + c.error);
    }
  }
}

}  // namespace
}  // namespace tesk::config
