// The registry's readers: the texts that load, those refused, and the fast
// layout reader against the general one.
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
#include "tests/unit/workspace/registry_fixture.h"

namespace tesk::workspace {
namespace {

using test_support::Made;
using test_support::RegistryTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A registry file that does not exist is no error: the result is an empty registry that still
// knows its path. Loading must not create even the parent directory.
TEST_F(RegistryTest, LoadMissingFileIsEmptyAndCreatesNothing) {
  auto r = Load(file_);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(r->List().empty());
  EXPECT_EQ(r->filePath(), file_);
  EXPECT_FALSE(platform::Exists(dir_ + "/state"));
}

// Each text is written over the same file and loaded from there, so the cases go through Load
// itself and not only through a parser.
TEST_F(RegistryTest, LoadAcceptedTexts) {
  const Workspace a{"/a", "h1", "t1", "g1"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<Workspace> want;  // sorted by host path
  };
  // The rules behind the expectations: an element that is null or {} becomes an entry with four
  // empty fields under the empty key, so "[null, {}]" gives one entry, not two. Names match
  // without regard to case, but the underscore counts: "GuestPath" is an unknown member and its
  // "x" is dropped. For one field the last member in the text decides, whatever its spelling, and
  // a last null empties it. Between elements with one host path the later replaces the whole
  // entry.
  const Case cases[] = {
      {"zero bytes", "", {}},
      {"null", "null", {}},
      {"null in white space", " \t\r\n null \n", {}},
      {"empty array", " [ ]\n", {}},
      {"byte order mark", "\xEF\xBB\xBF[]", {}},
      {"null element", "[null]", {Workspace{}}},
      {"empty object", "[{}]", {Workspace{}}},
      {"null and empty object share the empty key", "[null, {}]", {Workspace{}}},
      {"full entry", R"([{"host_path":"/a","hash":"h1","mount_tag":"t1","guest_path":"g1"}])", {a}},
      {"member order is free",
       R"([{"guest_path":"g1","mount_tag":"t1","hash":"h1","host_path":"/a"}])",
       {a}},
      {"missing and null members stay empty",
       R"([{"host_path":"/a","hash":null}])",
       {Workspace{"/a", "", "", ""}}},
      {"names without regard to case",
       R"([{"HOST_PATH":"/a","Hash":"h1","mount_TAG":"t1","GuestPath":"x","guest_path":"g1"}])",
       {a}},
      {"long s folds to s", "[{\"ho\xC5\xBFt_path\":\"/a\"}]", {Workspace{"/a", "", "", ""}}},
      {"later duplicate wins",
       R"([{"host_path":"/a","hash":"old","hash":"h1"}])",
       {Workspace{"/a", "h1", "", ""}}},
      {"later null duplicate empties",
       R"([{"host_path":"/a","hash":"h1","hash":null}])",
       {Workspace{"/a", "", "", ""}}},
      // Of an exact and a case-folded name for one field, the later counts.
      {"later case-folded name beats an earlier exact one",
       R"([{"host_path":"/a","hash":"exact","HASH":"h1"}])",
       {Workspace{"/a", "h1", "", ""}}},
      {"later exact name beats an earlier case-folded one",
       R"([{"HASH":"folded","hash":"h1","host_path":"/a"}])",
       {Workspace{"/a", "h1", "", ""}}},
      {"later of two case-folded ones wins",
       R"([{"HASH":"first","Hash":"h1","host_path":"/a"}])",
       {Workspace{"/a", "h1", "", ""}}},
      {"exact, folded, exact: the last counts",
       R"([{"hash":"1","HASH":"2","hash":"h1","host_path":"/a"}])",
       {Workspace{"/a", "h1", "", ""}}},
      {"folded, exact, folded: the last counts",
       R"([{"Hash":"1","hash":"2","HASH":"h1","host_path":"/a"}])",
       {Workspace{"/a", "h1", "", ""}}},
      {"a later case-folded null empties an exact one",
       R"([{"host_path":"/a","hash":"h1","Hash":null}])",
       {Workspace{"/a", "", "", ""}}},
      {"the key path too: a later folded host path is the entry's key",
       R"([{"host_path":"/x","HOST_PATH":"/a","hash":"h1"}])",
       {Workspace{"/a", "h1", "", ""}}},
      {"every field alike",
       R"([{"mount_tag":"x","Mount_Tag":"t1","GUEST_PATH":"y","guest_path":"g1",)"
       R"("host_path":"/a","hash":"h1"}])",
       {a}},
      {"other members ignored whatever their value",
       R"([{"host_path":"/a","x":1,"y":{"z":[1,{"host_path":"/no"}]},"w":[],"v":true}])",
       {Workspace{"/a", "", "", ""}}},
      {"later element with the same path replaces",
       R"([{"host_path":"/a","hash":"old"},{"host_path":"/b"},{"host_path":"/a","hash":"h1"}])",
       {Workspace{"/a", "h1", "", ""}, Workspace{"/b", "", "", ""}}},
      {"escapes decoded",
       R"([{"host_path":"/a\u0026\u003c\"\\\n\u00e9\ud83d\ude00"}])",
       {Workspace{"/a&<\"\\\n\xC3\xA9\xF0\x9F\x98\x80", "", "", ""}}},
  };
  for (const Case& c : cases) {
    auto r = LoadText(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message;
    // The whole list is compared, so a surplus entry fails the case as well as a wrong field.
    EXPECT_EQ(Sorted(*r), c.want) << c.name;
  }
}

// A refused text must give an error with the fixed prefix and, where the case names one, the
// cause. The file keeps its bytes, so the user can still repair it by hand.
TEST_F(RegistryTest, LoadRejectedTextsLeaveFileAlone) {
  struct Case {
    const char* name;
    std::string text;
    // Every string contains "", so such a case passes the cause check on any message.
    const char* cause;  // part of the reason, "" to check the prefix only
  };
  // Elements are counted from 1 in messages: in [{"host_path":"/a"},[]] the array is element 2. A
  // member is named as the text spells it, hence "Mount_Tag". Types are checked for each member,
  // not just for the one that wins, so {"hash":1,"hash":"h"} is refused although the last hash is
  // a string. A file of blanks alone is refused, while one of zero bytes loads as empty.
  const Case cases[] = {
      {"a lone line break", "\n", ""},
      {"only blanks", "   ", ""},
      {"an object", R"({"host_path":"/a"})", "an object"},
      {"a number", "42", "a number"},
      {"a string", R"("x")", "a string"},
      {"a boolean", "true", "a boolean"},
      {"number element", "[1]", "element 1 is a number"},
      {"array element", R"([{"host_path":"/a"},[]])", "element 2 is an array"},
      {"string element", R"(["/a"])", "element 1 is a string"},
      {"number member", R"([{"hash":1}])", "\"hash\" of element 1 is a number"},
      {"boolean member", R"([{"host_path":false}])", "a boolean"},
      {"object member", R"([{"host_path":{}}])", "an object"},
      {"array member", R"([{"guest_path":["/g"]}])", "an array"},
      {"wrong type under a case-folded name", R"([{"Mount_Tag":1}])", "\"Mount_Tag\""},
      {"wrong type though a later duplicate is fine", R"([{"hash":1,"hash":"h"}])", "a number"},
      {"truncated", R"([{"host_path":"/a")", ""},
      {"truncated array", "[", ""},
      {"trailing text", "[] x", ""},
      {"two values", "[] []", ""},
      {"trailing comma", R"([{"host_path":"/a"},])", ""},
      {"comment", "[] // none", ""},
      {"invalid UTF-8 in a string", "[{\"host_path\":\"/a\xFF\"}]", ""},
      {"invalid UTF-8 outside strings", "[\xC3]", ""},
      {"lone surrogate escape", R"([{"host_path":"\ud800"}])", ""},
      {"raw control character", "[{\"host_path\":\"a\tb\"}]", ""},
  };
  for (const Case& c : cases) {
    auto r = LoadText(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message, StartsWith("failed to parse workspaces JSON: ")) << c.name;
    EXPECT_THAT(r.error().Message, HasSubstr(c.cause)) << c.name;
    EXPECT_EQ(*platform::ReadFile(file_), c.text) << c.name;
  }
}

// Only a file that is truly missing counts as an empty registry. Other failures to read must
// surface, with a prefix different from that of a parse error.
TEST_F(RegistryTest, LoadReadFailures) {
  // A directory where the file should be.
  ASSERT_TRUE(platform::MakeDirs(file_));
  auto r = Load(file_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message, StartsWith("failed to read workspaces file: "));
  EXPECT_THAT(r.error().Message, HasSubstr("is a directory"));

  // A regular file as a directory component is not "missing".
  std::string blocker = dir_ + "/file";
  ASSERT_TRUE(platform::WriteFile(blocker, "x"));
  // Here the system reports ENOTDIR, not the ENOENT of a missing file; taking both for "no
  // registry yet" would hide a broken path.
  r = Load(blocker + "/workspaces.json");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message, StartsWith("failed to read workspaces file: "));
  EXPECT_THAT(r.error().Message, HasSubstr("not a directory"));
}

// Load reads what Save wrote with a fast reader of that layout alone. It
// must give up on every text it cannot read exactly as the general reader
// does: checked on Save's output and on every one-byte deletion and many
// one-byte replacements of it.
TEST_F(RegistryTest, LayoutReaderAgreesWithGeneralReader) {
  // What Save writes for these entries (one of them is not valid UTF-8, so
  // it is made by hand rather than by Register).
  std::unordered_map<std::string, Workspace> entries;
  // Between them the paths hold plain text, a quote, a backslash, the characters <, > and &, a
  // line break, another control byte, characters of two, three and four UTF-8 bytes (the
  // three-byte one is the line separator U+2028), and a byte that is never valid UTF-8.
  for (const char* p :
       {"/plain", "/q\"b\\s<>&\n\x01", "/\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "/bad\xFF"}) {
    // The key equals the entry's HostPath, as it does in the maps the readers fill.
    entries.emplace(p, Made(p));
  }
  const std::string base = Encode(entries);

  // Texts that one-byte edits of the base do not reach: the empty array, text or white space after
  // the end, and escapes in other spellings. None is marked as taken or refused, since the loop
  // below asks only that the two readers agree.
  std::vector<std::string> texts = {
      base,
      "[]",
      "[] \t\r\n",
      "[]x",
      "[\n]",
      base + "\n",
      base + " x",
      base + ",",
      // Escapes Save never writes but the layout reader decodes itself.
      R"([
  {
    "host_path": "\/a\u00E9\u00e9\u0041",
    "hash": "",
    "mount_tag": "",
    "guest_path": ""
  }
])",
      // A surrogate pair is left to the general reader.
      R"([
  {
    "host_path": "\ud83d\ude00",
    "hash": "",
    "mount_tag": "",
    "guest_path": ""
  }
])",
  };
  // These bytes break the text in different ways: white space, quotes and structure, the start of
  // an escape or its digits, a raw control byte, and invalid UTF-8. 0xFF is never valid, and 0xC3
  // opens a two-byte character that its neighbour may not complete.
  const char replacements[] = {' ', '\n', '"', '\\',   'x',    '0',   'u',
                               ',', '{',  '}', '\x01', '\xFF', '\xC3'};
  for (size_t i = 0; i < base.size(); ++i) {
    // At the last byte i + 1 equals the size, which substr allows; it returns an empty string.
    texts.push_back(base.substr(0, i) + base.substr(i + 1));
    for (char c : replacements) {
      // Replacing a byte by itself would only repeat the base. A byte that is in the list thus
      // gives 12 replacements, any other gives 13.
      if (base[i] == c) continue;
      std::string t = base;
      t[i] = c;
      texts.push_back(t);
    }
  }

  // Counts the texts the layout reader took, for the check at the end.
  int fast = 0;
  for (const std::string& t : texts) {
    // New maps for each text, so that entries of an earlier one cannot hide a difference.
    std::unordered_map<std::string, Workspace> viaLayout, viaGeneral;
    auto general = ReadGeneral(t, viaGeneral);
    // Giving up is allowed on any text in this loop, but the map must then still be empty: entries
    // from a half-read text would otherwise mix with those the general reader adds.
    if (!ReadLayout(t, viaLayout)) {
      EXPECT_TRUE(viaLayout.empty()) << ::testing::PrintToString(t);
      continue;
    }
    ++fast;
    // The general reader's verdict matters only once the layout reader has taken the text. Taking
    // one that the general reader refuses would let Load accept a damaged file. PrintToString
    // escapes the control and invalid bytes in the failure output.
    ASSERT_TRUE(general) << "layout reader took a text the general one rejects: "
                         << ::testing::PrintToString(t) << ": " << general.error().Message;
    // Both keys and entries are compared, so a wrong decoding of an escape shows up even where
    // both readers accept the text.
    EXPECT_EQ(viaLayout, viaGeneral) << ::testing::PrintToString(t);
  }
  // The fast reader did the work for Save's output and for the many
  // variants that only change the text inside a string.
  std::unordered_map<std::string, Workspace> out;
  // The loop alone would also pass with a layout reader that refused everything. These checks rule
  // that out: the unedited base must be read in full, giving the four entries put in above, and
  // more than 500 texts must have been taken.
  EXPECT_TRUE(ReadLayout(base, out));
  EXPECT_EQ(out.size(), 4u);
  EXPECT_GT(fast, 500);
}

}  // namespace
}  // namespace tesk::workspace
