#include "internal/config/settings_table.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "tests/unit/support.h"

namespace tesk::config {
namespace {

using ::testing::HasSubstr;

class SettingsTableTest : public ::testing::Test {
 protected:
  platform::Result<Config> LoadText(const std::string& text) {
    EXPECT_TRUE(platform::WriteFile(file_, text));
    return Load(file_);
  }

  test::ScopedEnv env_{"TESK_MEMORY", "TESK_CPUS", "TESK_ACCEL"};
  test::ScratchDir scratch_{"tesk-settings"};
  std::string file_ = scratch_ / "tesk.toml";
};

std::vector<std::string> Documented() {
  std::vector<std::string> keys;
  for (const Setting& s : Settings()) keys.emplace_back(s.Key);
  return keys;
}

// The table and the reader name the same keys, each once: a key added to
// the reader without a line in the manual (or the other way round) fails.
TEST_F(SettingsTableTest, SameKeysAsTheReader) {
  std::vector<std::string> documented = Documented();
  std::vector<std::string> read = Keys();
  ASSERT_FALSE(read.empty());
  std::set<std::string> documentedSet(documented.begin(), documented.end());
  std::set<std::string> readSet(read.begin(), read.end());
  EXPECT_EQ(documentedSet.size(), documented.size()) << "a key is documented twice";
  EXPECT_EQ(readSet.size(), read.size()) << "a key is read twice";
  for (const std::string& k : read) EXPECT_TRUE(documentedSet.contains(k)) << "undocumented: " << k;
  for (const std::string& k : documented) EXPECT_TRUE(readSet.contains(k)) << "not read: " << k;
}

// Each documented key is read by Load, as a value of its documented kind:
// a value of no kind (a table) is an error naming the key and the kind, and
// for a choice another string is an error naming the choices.
TEST_F(SettingsTableTest, EveryDocumentedKeyIsReadAsItsKind) {
  const std::map<std::string_view, std::string_view> phrases = {
      {"string", "a string"},
      {"integer", "an integer"},
      {"boolean", "a boolean"},
      {"array of strings", "an array of strings"},
      {"seconds", "a number of seconds"},
  };
  for (const Setting& s : Settings()) {
    auto cfg = LoadText(fmt::format("[vm]\n{} = {{}}\n", s.Key));
    ASSERT_FALSE(cfg) << s.Key << " was not read";
    if (s.Kind.starts_with('"')) {
      EXPECT_THAT(cfg.error().Message, HasSubstr(fmt::format("vm.{} must be a string", s.Key)));
      cfg = LoadText(fmt::format("[vm]\n{} = \"zzz\"\n", s.Key));
      ASSERT_FALSE(cfg) << s.Key << " took \"zzz\"";
      EXPECT_THAT(cfg.error().Message,
                  HasSubstr(fmt::format("vm.{} must be {}, not \"zzz\"", s.Key, s.Kind)));
    } else {
      auto phrase = phrases.find(s.Kind);
      ASSERT_NE(phrase, phrases.end()) << s.Key << ": a kind this test does not know: " << s.Kind;
      EXPECT_THAT(cfg.error().Message,
                  HasSubstr(fmt::format("vm.{} must be {}", s.Key, phrase->second)));
    }
  }
}

// Writing a key's documented default changes nothing, and every entry has
// its texts.
TEST_F(SettingsTableTest, DocumentedDefaultsAreTheDefaults) {
  auto none = Load(scratch_ / "missing.toml");
  ASSERT_TRUE(none) << none.error().Message;
  for (const Setting& s : Settings()) {
    EXPECT_FALSE(s.Kind.empty()) << s.Key;
    EXPECT_FALSE(s.Description.empty()) << s.Key;
    auto cfg = LoadText(fmt::format("[vm]\n{} = {}\n", s.Key, s.Default));
    ASSERT_TRUE(cfg) << s.Key << " = " << s.Default << ": " << cfg.error().Message;
    cfg->VM.NetworkSet = false;  // records only that the key was written
    EXPECT_TRUE(cfg->VM == none->VM) << s.Key << " = " << s.Default << " is not the default";
  }
}

}  // namespace
}  // namespace tesk::config
