/*
 * Checks that the generated manual pages keep up with the program. Each test renders a page in
 * memory, cuts out one section by its heading and looks for entries in the roff form that the cli
 * helpers produce. The expected entries come from the path layout, the source tree and the
 * settings table, so a new setting or variable without an entry fails here.
 */
#include "cmd/tesk/manpages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cmd/tesk/commands.h"
#include "internal/cli/man.h"
#include "internal/config/paths.h"
#include "internal/config/settings_table.h"
#include "tests/unit/support.h"

namespace tesk::cmd {
namespace {

using ::testing::HasSubstr;

// The part of a page from its section `title` to the next section.
std::string Section(const std::string& page, const std::string& title) {
  // The newline after the title keeps a longer heading that begins with the same words from
  // matching.
  size_t at = page.find(".SH " + title + "\n");
  if (at == std::string::npos) return "";
  // The cut falls before the newline that precedes the next heading; the last section runs to the
  // end of the page.
  size_t end = page.find("\n.SH ", at + 1);
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string Page() {
  const config::Paths paths;
  CommandTable commands(paths);
  return ProgramManPage(commands.Root);
}

// FILES names the places the layout puts the settings, the flake and the
// data, state and cache directories, with HOME written as ~.
TEST(ManPagesTest, FilesAreTheLayoutsPlaces) {
  const config::Paths p = test::PathsUnder("/home/u");
  const std::string files = Section(Page(), "FILES");
  ASSERT_FALSE(files.empty());
  for (const std::string* path :
       {&p.ConfigFile, &p.UserFlake, &p.DataDir, &p.StateDir, &p.CacheDir}) {
    ASSERT_TRUE(path->starts_with("/home/u/")) << *path;
    // "/home/u/" has 8 characters, so "/home/u/x" becomes "~/x".
    const std::string shown = "~/" + path->substr(8);
    EXPECT_THAT(files, HasSubstr(".TP\n" + cli::RoffBold(shown) + "\n")) << shown;
  }
  for (const std::string* path : {&p.BaseImage, &p.Overlay, &p.WorkspacesFile}) {
    const std::string name = path->substr(path->rfind('/') + 1);
    EXPECT_THAT(files, HasSubstr(cli::RoffText(name))) << name;
  }
}

// Every environment variable the sources read is in ENVIRONMENT.
TEST(ManPagesTest, EnvironmentNamesEveryVariableRead) {
  const std::string env = Section(Page(), "ENVIRONMENT");
  ASSERT_FALSE(env.empty());
  // Only a name written as a literal directly in the call is found, and only one without digits.
  const std::regex read(R"((?:GetEnv|getXDGPath)\("([A-Z_]+)\")");
  std::set<std::string> names;
  for (const char* dir : {"internal", "cmd"}) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::string(TESK_SOURCE_DIR) + "/" + dir)) {
      if (entry.path().extension() != ".cc") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      // The regex iterators point into this string, so it must be a named object that outlives the
      // loop.
      const std::string s = text.str();
      for (std::sregex_iterator m(s.begin(), s.end(), read), end; m != end; ++m)
        names.insert((*m)[1]);
    }
  }
  // Without this guard a scan that matched nothing would let the loop below pass unnoticed.
  EXPECT_TRUE(names.contains("TESK_MEMORY") && names.contains("XDG_STATE_HOME"))
      << "the scan found too little";
  for (const std::string& name : names)
    EXPECT_THAT(env, HasSubstr(".TP\n" + cli::RoffBold(name) + "\n")) << name;
}

// tesk.toml(5) has an entry for every setting, under its key.
TEST(ManPagesTest, SettingsPageHasEveryKey) {
  const std::string page = SettingsManPage();
  EXPECT_THAT(page, testing::StartsWith(".TH TESK.TOML 5 "));
  const std::string settings = Section(page, "SETTINGS");
  for (const config::Setting& s : config::Settings()) {
    EXPECT_THAT(settings, HasSubstr(".TP\n" + cli::RoffBold(s.Key) + "\nValue: ")) << s.Key;
  }
}

}  // namespace
}  // namespace tesk::cmd
