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

namespace tesk::workspace {

// Readable failure output for entries.
void PrintTo(const Workspace& w, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(w.HostPath) << ", " << w.Hash << ", " << w.MountTag << ", "
      << w.GuestPath << "}";
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a new instance, and so its own directory and registry path. Tests may change the
// working directory and the umask freely, since TearDown restores both.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state directory is only named here, not created, so tests can check which calls create
    // it and which leave the disk untouched.
    file_ = dir_ + "/state/workspaces.json";
    // The permission checks compare exact modes, so the mask must not depend on the shell that
    // started the tests.
    old_mask_ = umask(022);
    auto cwd = platform::Getcwd();
    ASSERT_TRUE(cwd);
    old_cwd_ = *cwd;
  }
  void TearDown() override {
    umask(old_mask_);
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  }

  // Writes `text` as the registry file and loads it.
  platform::Result<Registry> LoadText(const std::string& text) {
    // MakeDirs has to accept a directory that already exists, because table tests call this once
    // per case. WriteFile then replaces the text of the case before.
    EXPECT_TRUE(platform::MakeDirs(dir_ + "/state"));
    EXPECT_TRUE(platform::WriteFile(file_, text));
    return Load(file_);
  }

  // Ordering by host path is unambiguous because a registry holds one entry per path. Compare
  // lists through this, not through List directly, unless there is at most one entry.
  static std::vector<Workspace> Sorted(const Registry& r) {
    std::vector<Workspace> list = r.List();
    std::sort(list.begin(), list.end(),
              [](const Workspace& a, const Workspace& b) { return a.HostPath < b.HostPath; });
    return list;
  }

  // The mask drops the file type bits and keeps the permission, set-id and sticky bits: a regular
  // file with st_mode 0100644 gives 0644.
  static mode_t ModeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Must stay above dir_, because members are initialised in declaration order and dir_ is read
  // from this one.
  test::ScratchDir scratch_{"tesk-registry"};
  std::string dir_ = scratch_.path();
  std::string file_;
  std::string old_cwd_;
  mode_t old_mask_;
  config::Paths paths_;
};

// Builds the entry Register should produce, with the tag and guest path both derived from the
// hash: "/home/u/proj" gives "ws_9c09f805" and "/workspace/9c09f805". The path is taken as it
// stands, so pass it already cleaned and absolute.
Workspace Made(const std::string& path) {
  std::string h = Hash(path);
  return {path, h, "ws_" + h, "/workspace/" + h};
}

// The expected values are literals, so that a change in the hash shows up here. Made calls Hash
// itself and would follow such a change unnoticed. Four bytes print as eight lowercase hex digits.
TEST(HashTest, FirstFourBytesOfSha256) {
  EXPECT_EQ(Hash(""), "e3b0c442");
  EXPECT_EQ(Hash("abc"), "ba7816bf");
  EXPECT_EQ(Hash("/home/u/proj"), "9c09f805");
  // The bytes exactly as given: a trailing slash is a different text.
  EXPECT_NE(Hash("/home/u/proj/"), Hash("/home/u/proj"));
}

TEST_F(RegistryTest, RegisterCleansAbsolutePaths) {
  // One registry serves all five spellings, so the list size after the loop shows that they share
  // a single entry instead of adding five.
  Registry r = NewRegistry(file_);
  for (const char* p :
       {"/home/u/proj", "/home/u/proj/", "/home/u/./proj", "/home/u/x/../proj", "//home//u/proj"}) {
    auto ws = r.Register(p);
    ASSERT_TRUE(ws) << p;
    EXPECT_EQ(*ws, Made("/home/u/proj")) << p;
  }
  ASSERT_EQ(r.List().size(), 1u);
  Workspace ws = r.List()[0];
  // Literal values back up the comparison with Made, which would agree with any hash function.
  EXPECT_EQ(ws.Hash, "9c09f805");
  EXPECT_EQ(ws.MountTag, "ws_9c09f805");
  EXPECT_EQ(ws.GuestPath, "/workspace/9c09f805");
  // NewRegistry and Register touch no file.
  EXPECT_FALSE(platform::Exists(dir_ + "/state"));
}

TEST_F(RegistryTest, RegisterResolvesRelativeAgainstWorkingDirectory) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The expected base is asked for again after chdir instead of using dir_, because the system may
  // report the same directory under another name when a symbolic link is on the way.
  auto cwd = platform::Getcwd();
  ASSERT_TRUE(cwd);
  Registry r = NewRegistry(file_);
  // "sub/./dir/" does not exist on disk, so a relative path must resolve without its target being
  // there.
  EXPECT_EQ(r.Register("sub/./dir/")->HostPath, *cwd + "/sub/dir");
  EXPECT_EQ(r.Register("")->HostPath, *cwd);
  EXPECT_EQ(r.Register(".")->HostPath, *cwd);
  EXPECT_EQ(r.Register("..")->HostPath, platform::DirName(*cwd));
  // Four calls leave three entries, since "" and "." both name the working directory.
  EXPECT_EQ(r.List().size(), 3u);
}

TEST_F(RegistryTest, RegisterFailsWithoutWorkingDirectory) {
  std::string gone = dir_ + "/gone";
  ASSERT_TRUE(platform::MakeDirs(gone));
  ASSERT_EQ(chdir(gone.c_str()), 0);
  // Removing the directory the process stands in leaves it with no path, which makes the lookup of
  // the working directory fail. TearDown later moves back to a directory that exists.
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  Registry r = NewRegistry(file_);
  auto ws = r.Register("proj");
  ASSERT_FALSE(ws);
  EXPECT_THAT(ws.error().Message, StartsWith("failed to resolve absolute path: "));
  // A failed Register must add nothing, not even a partly filled entry.
  EXPECT_TRUE(r.List().empty());
  // An absolute path needs no working directory.
  EXPECT_TRUE(r.Register("/abs"));
}

TEST_F(RegistryTest, RegisterReturnsCopiesAndKeepsStoredEntries) {
  // The stored hash, tag and guest path deliberately differ from what Register would derive for
  // "/p", so a recomputed entry could not pass for the stored one.
  auto loaded = LoadText(
      R"([{"host_path": "/p", "hash": "deadbeef", "mount_tag": "ws_x", "guest_path": "/g"}])");
  ASSERT_TRUE(loaded) << loaded.error().Message;
  auto first = loaded->Register("/p");
  ASSERT_TRUE(first);
  // The stored hash is taken as found, not recomputed.
  EXPECT_EQ(*first, (Workspace{"/p", "deadbeef", "ws_x", "/g"}));
  // Changing the returned value must not reach the registry. The next call spells the path "/p/",
  // which cleans to the stored key, and still gets the old hash.
  first->Hash = "changed";
  EXPECT_EQ(loaded->Register("/p/")->Hash, "deadbeef");
  EXPECT_EQ(loaded->List().size(), 1u);
}

// The file keeps only UTF-8, so a path that is not would be shared under a
// name that no longer exists: it is refused, named with its odd bytes shown.
TEST_F(RegistryTest, RegisterRefusesPathsThatAreNotUTF8) {
  Registry r = NewRegistry(file_);
  // Four ways to be invalid: a lone byte that starts a longer sequence, bytes that never occur in
  // UTF-8, a three-byte sequence cut after two, and an encoded surrogate half.
  for (const char* p : {"/home/u/caf\xE9", "/x/\xFF\xFE/y", "/cut\xE6\x97", "/sur\xED\xA0\x80"}) {
    auto ws = r.Register(p);
    ASSERT_FALSE(ws) << p;
    EXPECT_THAT(ws.error().Message,
                StartsWith("failed to register " + platform::EscapeInvalidUTF8(p) +
                           ": the path is not valid UTF-8"));
  }
  // Spells the escaped form out, so that the loop's use of EscapeInvalidUTF8 on both sides is not
  // the only check. The byte 0xE9 appears as the four characters \xe9.
  EXPECT_THAT(r.Register("/home/u/caf\xE9").error().Message, HasSubstr("/home/u/caf\\xe9:"));
  EXPECT_TRUE(r.List().empty());
  // The same name encoded as UTF-8 is accepted, so it is the encoding that is refused and not
  // every non-ASCII path.
  EXPECT_TRUE(r.Register("/home/u/caf\xC3\xA9"));
}

// A real pair of paths whose hashes agree (32 bits collide easily): the
// second is refused with both paths named, and the first stays as it was.
TEST_F(RegistryTest, RegisterRefusesAPathWhoseHashIsTaken) {
  const std::string first = "/home/u/c/62222", second = "/home/u/c/72787";
  // Confirms the collision itself first. If the hash ever changed, the refusal below would fail
  // for a reason that is hard to see.
  ASSERT_EQ(Hash(first), "63da5655");
  ASSERT_EQ(Hash(second), "63da5655");
  Registry r = NewRegistry(file_);
  ASSERT_TRUE(r.Register(first));
  auto ws = r.Register(second);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message,
            "failed to register " + second +
                ": its hash 63da5655 is already that of the workspace " + first +
                "; reach this directory through another path (a symbolic link) to register it");
  EXPECT_EQ(Sorted(r), std::vector<Workspace>{Made(first)});
  // The first is still found, and a path with its own hash still registers.
  EXPECT_EQ(*r.Register(first + "/"), Made(first));
  // The added suffix changes the hash, so the earlier refusal has not blocked further
  // registrations.
  EXPECT_TRUE(r.Register(second + "-other"));

  // A stored entry's tag or guest path counts as well, whatever its hash.
  for (
      const char* stored :
      {R"([{"host_path": "/s", "hash": "x", "mount_tag": "ws_63da5655", "guest_path": "/g"}])",
       R"([{"host_path": "/s", "hash": "x", "mount_tag": "t", "guest_path": "/workspace/63da5655"}])"}) {
    // Both entries store the hash "x", so comparing hashes alone would miss the clash. Register
    // has to compare the tag and guest path it would hand out, here "ws_63da5655" and
    // "/workspace/63da5655", with the stored ones.
    auto loaded = LoadText(stored);
    ASSERT_TRUE(loaded);
    auto refused = loaded->Register(first);
    ASSERT_FALSE(refused) << stored;
    EXPECT_THAT(refused.error().Message, HasSubstr("that of the workspace /s;")) << stored;
  }
}

TEST_F(RegistryTest, LoadMissingFileIsEmptyAndCreatesNothing) {
  auto r = Load(file_);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(r->List().empty());
  EXPECT_EQ(r->FilePath(), file_);
  EXPECT_FALSE(platform::Exists(dir_ + "/state"));
}

TEST_F(RegistryTest, LoadAcceptedTexts) {
  const Workspace a{"/a", "h1", "t1", "g1"};
  // One accepted text with the entries it must give. The name appears in failure messages, since
  // the loop runs all cases in one test.
  struct Case {
    const char* name;
    std::string text;
    std::vector<Workspace> want;  // sorted by host path
  };
  // Two rules explain most rows. Within an object the last member for a field counts, whatever its
  // letter case, and null sets the field to empty. Across the array the last element with a given
  // host path replaces the earlier one whole: "/a", "/b", "/a" gives two entries, and "/a" has the
  // hash "h1".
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
    // Every case goes through a real file, so the byte order mark and the zero-length text are
    // tested as Load meets them.
    auto r = LoadText(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message;
    EXPECT_EQ(Sorted(*r), c.want) << c.name;
  }
}

TEST_F(RegistryTest, LoadRejectedTextsLeaveFileAlone) {
  // One refused text with a fragment its error must contain. An empty cause matches any message,
  // which leaves the parser's own wording free.
  struct Case {
    const char* name;
    std::string text;
    const char* cause;  // part of the reason, "" to check the prefix only
  };
  // Elements are counted from 1 in messages, so the empty array after one good object is "element
  // 2". A wrong type is refused even where a later duplicate would have replaced the value, so
  // types are checked on every member and not only on the one that counts.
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
    // A text that cannot be parsed must stay on disk byte for byte, so the user can still repair
    // it by hand.
    EXPECT_EQ(*platform::ReadFile(file_), c.text) << c.name;
  }
}

TEST_F(RegistryTest, LoadReadFailures) {
  // A directory where the file should be.
  ASSERT_TRUE(platform::MakeDirs(file_));
  // Only a missing file may count as an empty registry. Treating other read errors the same way
  // would let a following Save start from nothing.
  auto r = Load(file_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message, StartsWith("failed to read workspaces file: "));
  EXPECT_THAT(r.error().Message, HasSubstr("is a directory"));

  // A regular file as a directory component is not "missing".
  std::string blocker = dir_ + "/file";
  ASSERT_TRUE(platform::WriteFile(blocker, "x"));
  // The system reports a path that runs through a regular file differently from a missing one, and
  // Load has to keep the two apart.
  r = Load(blocker + "/workspaces.json");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message, StartsWith("failed to read workspaces file: "));
  EXPECT_THAT(r.error().Message, HasSubstr("not a directory"));
}

TEST_F(RegistryTest, SaveLayout) {
  Registry r = NewRegistry(file_);
  // The state directory does not exist yet, so this also shows that Save creates it. An empty
  // registry is written as two characters with no line break after them.
  ASSERT_TRUE(r.Save());
  EXPECT_EQ(*platform::ReadFile(file_), "[]");

  ASSERT_TRUE(r.Register("/home/u/proj"));
  ASSERT_TRUE(r.Save());
  EXPECT_EQ(*platform::ReadFile(file_),
            "[\n"
            "  {\n"
            "    \"host_path\": \"/home/u/proj\",\n"
            "    \"hash\": \"9c09f805\",\n"
            "    \"mount_tag\": \"ws_9c09f805\",\n"
            "    \"guest_path\": \"/workspace/9c09f805\"\n"
            "  }\n"
            "]");

  for (const char* p : {"/b", "/c"}) ASSERT_TRUE(r.Register(p));
  ASSERT_TRUE(r.Save());
  std::string text = *platform::ReadFile(file_);
  // Each entry takes six lines and the outer brackets two, so three entries make 20 lines. The
  // last has no line break, which leaves 19. Counting works whatever order the entries are written
  // in.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6 * 3 + 1);  // 6n + 2 lines
  EXPECT_EQ(text.back(), ']');
  // Four members need three commas in each object, and three objects need two between them: 11 in
  // all. None of the paths contains a comma.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 3 * 3 + 2);  // members, then objects
  EXPECT_THAT(text, HasSubstr("  },\n  {\n"));
  EXPECT_THAT(text, HasSubstr("\n  }\n]"));
}

TEST_F(RegistryTest, SaveEscapesHostPaths) {
  struct Case {
    std::string path;
    std::string written;  // the host_path value as it stands in the file
    std::string loaded;   // what reading it back gives
  };
  const Case cases[] = {
      {"/q\"b\\s", R"(/q\"b\\s)", "/q\"b\\s"},
      {"/c\b\f\n\r\t", R"(/c\b\f\n\r\t)", "/c\b\f\n\r\t"},
      {std::string("/n\0x", 4), R"(/n\u0000x)", std::string("/n\0x", 4)},
      {"/u\x01\x1f\x7f", "/u\\u0001\\u001f\x7f", "/u\x01\x1f\x7f"},
      {"/h<a>&b", R"(/h\u003ca\u003e\u0026b)", "/h<a>&b"},
      {"/ls\xE2\x80\xA8ps\xE2\x80\xA9", R"(/ls\u2028ps\u2029)", "/ls\xE2\x80\xA8ps\xE2\x80\xA9"},
      {"/\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80",
       "/\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80",
       "/\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80"},
      // Every byte that is not valid UTF-8 becomes one U+FFFD.
      {"/bad\xFF\xFE", R"(/bad\ufffd\ufffd)", "/bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/cut\xE6\x97", R"(/cut\ufffd\ufffd)", "/cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/stray\x80z", R"(/stray\ufffdz)", "/stray\xEF\xBF\xBDz"},
      {"/overlong\xC0\xAF", R"(/overlong\ufffd\ufffd)", "/overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/surrogate\xED\xA0\x80", R"(/surrogate\ufffd\ufffd\ufffd)",
       "/surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/big\xF4\x90\x80\x80", R"(/big\ufffd\ufffd\ufffd\ufffd)",
       "/big\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/max\xF4\x8F\xBF\xBF", "/max\xF4\x8F\xBF\xBF", "/max\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    // Register refuses a path that is not valid UTF-8; such entries still
    // reach the writer when made by hand.
    if (platform::ValidUTF8(c.path)) {
      Registry r = NewRegistry(file_);
      auto ws = r.Register(c.path);
      ASSERT_TRUE(ws);
      ASSERT_EQ(ws->HostPath, c.path);
      ASSERT_TRUE(r.Save());
    } else {
      ASSERT_TRUE(platform::MakeDirs(dir_ + "/state"));
      ASSERT_TRUE(platform::WriteFile(file_, Encode({{c.path, Made(c.path)}})));
    }
    std::string text = *platform::ReadFile(file_);
    EXPECT_THAT(text, HasSubstr("\n    \"host_path\": \"" + c.written + "\",\n")) << c.written;

    auto back = Load(file_);
    ASSERT_TRUE(back) << c.written << ": " << back.error().Message;
    ASSERT_EQ(back->List().size(), 1u);
    Workspace got = back->List()[0];
    EXPECT_EQ(got.HostPath, c.loaded) << c.written;
    // The stored hash belongs to the original bytes.
    EXPECT_EQ(got.Hash, Hash(c.path)) << c.written;
  }
}

TEST_F(RegistryTest, SaveThenLoadRoundTrip) {
  Registry r = NewRegistry(file_);
  // Paths with characters that need escaping, where a mistake in either direction would change the
  // key.
  const char* paths[] = {"/home/u/a b", "/home/u/\"q\"", "/x\\y",        "/t\tn\n",
                         "/<&>",        "/caf\xC3\xA9",  "/\xE2\x80\xA8"};
  for (const char* p : paths) ASSERT_TRUE(r.Register(p));
  ASSERT_TRUE(r.Save());
  auto back = Load(file_);
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(Sorted(*back), Sorted(r));
  // Saving what was loaded writes the same entries again.
  ASSERT_TRUE(back->Save());
  auto again = Load(file_);
  ASSERT_TRUE(again);
  EXPECT_EQ(Sorted(*again), Sorted(r));

  // Duplicated paths in the file collapse to one written element.
  auto dup = LoadText(R"([{"host_path":"/a"},{"host_path":"/a","hash":"2"}])");
  ASSERT_TRUE(dup);
  ASSERT_TRUE(dup->Save());
  std::string text = *platform::ReadFile(file_);
  // One entry takes six lines plus the two brackets: eight lines and so seven line breaks. A
  // second element would raise the count to 13.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6 + 1);
  EXPECT_THAT(text, HasSubstr("\"hash\": \"2\""));
}

// Load reads what Save wrote with a fast reader of that layout alone. It
// must give up on every text it cannot read exactly as the general reader
// does: checked on Save's output and on every one-byte deletion and many
// one-byte replacements of it.
TEST_F(RegistryTest, LayoutReaderAgreesWithGeneralReader) {
  // What Save writes for these entries (one of them is not valid UTF-8, so
  // it is made by hand rather than by Register).
  std::unordered_map<std::string, Workspace> entries;
  for (const char* p :
       {"/plain", "/q\"b\\s<>&\n\x01", "/\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "/bad\xFF"}) {
    entries.emplace(p, Made(p));
  }
  const std::string base = Encode(entries);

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
  const char replacements[] = {' ', '\n', '"', '\\',   'x',    '0',   'u',
                               ',', '{',  '}', '\x01', '\xFF', '\xC3'};
  for (size_t i = 0; i < base.size(); ++i) {
    texts.push_back(base.substr(0, i) + base.substr(i + 1));
    for (char c : replacements) {
      if (base[i] == c) continue;
      std::string t = base;
      t[i] = c;
      texts.push_back(t);
    }
  }

  int fast = 0;
  for (const std::string& t : texts) {
    std::unordered_map<std::string, Workspace> viaLayout, viaGeneral;
    auto general = ReadGeneral(t, viaGeneral);
    if (!ReadLayout(t, viaLayout)) {
      EXPECT_TRUE(viaLayout.empty()) << ::testing::PrintToString(t);
      continue;
    }
    ++fast;
    ASSERT_TRUE(general) << "layout reader took a text the general one rejects: "
                         << ::testing::PrintToString(t) << ": " << general.error().Message;
    EXPECT_EQ(viaLayout, viaGeneral) << ::testing::PrintToString(t);
  }
  // The fast reader did the work for Save's output and for the many
  // variants that only change the text inside a string.
  std::unordered_map<std::string, Workspace> out;
  EXPECT_TRUE(ReadLayout(base, out));
  EXPECT_EQ(out.size(), 4u);
  EXPECT_GT(fast, 500);
}

TEST_F(RegistryTest, SaveModes) {
  std::string nested = dir_ + "/a/b/workspaces.json";
  Registry r = NewRegistry(nested);
  ASSERT_TRUE(r.Save());
  // The registry's directory (the state directory) and the file are the
  // user's alone; the parents made on the way get the usual bits.
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(ModeOf(nested), 0600u);

  // A registry left readable by others is tightened with its directory.
  ASSERT_EQ(chmod(nested.c_str(), 0644), 0);
  ASSERT_EQ(chmod((dir_ + "/a/b").c_str(), 0755), 0);
  ASSERT_TRUE(r.Register("/p"));
  ASSERT_TRUE(r.Save());
  EXPECT_EQ(ModeOf(nested), 0600u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b"), 0700u);

  umask(077);
  Registry other = NewRegistry(dir_ + "/c/workspaces.json");
  ASSERT_TRUE(other.Save());
  EXPECT_EQ(ModeOf(dir_ + "/c"), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/c/workspaces.json"), 0600u);
}

TEST_F(RegistryTest, SaveFailures) {
  // A regular file where the directory should be.
  ASSERT_TRUE(platform::WriteFile(dir_ + "/state", "x"));
  Registry r = NewRegistry(file_);
  ASSERT_TRUE(r.Register("/p"));
  auto s = r.Save();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message, StartsWith("failed to create directory: "));
  // The regular file in the way must survive the failed attempt, neither removed nor turned into a
  // directory.
  EXPECT_EQ(*platform::ReadFile(dir_ + "/state"), "x");

  // A directory where the file should be.
  std::string dirfile = dir_ + "/d/workspaces.json";
  // Creates a directory under the very name the file should have, so creating the parent succeeds
  // and the failure comes from writing.
  ASSERT_TRUE(platform::MakeDirs(dirfile));
  Registry d = NewRegistry(dirfile);
  s = d.Save();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message, StartsWith("failed to write workspaces file: "));
  // The first registry still holds its entry after its failed Save, so a failure on disk loses
  // nothing in memory.
  EXPECT_EQ(r.List().size(), 1u);
}

// A save that fails halfway through writing keeps the old file whole. The
// file-size limit stops the write whoever runs the test, root included.
TEST_F(RegistryTest, FailedSaveKeepsOldFile) {
  // Placed directly in the scratch directory, so the listing at the end can expect exactly one
  // name.
  std::string file = dir_ + "/workspaces.json";
  Registry r = NewRegistry(file);
  ASSERT_TRUE(r.Register("/old"));
  ASSERT_TRUE(r.Save());
  const std::string before = *platform::ReadFile(file);
  // An entry takes about 130 bytes, so a hundred of them come to some 13,000, well beyond the
  // limit of 4096 set below, while the first save stayed far under it.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(r.Register("/new/" + std::to_string(i)));

  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without special rights.
  small.rlim_cur = 4096;
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that Save can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto s = r.Save();
  // Lifted before any check on the result, because an assertion that returned early would leave
  // the limit on for the rest of the process.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message, StartsWith("failed to write workspaces file: "));
  EXPECT_EQ(*platform::ReadFile(file), before);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"workspaces.json"});
}

TEST_F(RegistryTest, LockRegistryCreatesStateDir) {
  paths_.StateDir = dir_ + "/s/tesk";
  paths_.RegistryLock = paths_.StateDir + "/workspaces.lock";
  {
    auto lock = LockRegistry(paths_);
    ASSERT_TRUE(lock) << lock.error().Message;
    EXPECT_EQ(ModeOf(paths_.StateDir), 0700u);
    EXPECT_EQ(ModeOf(dir_ + "/s"), 0755u);
    EXPECT_TRUE(platform::Exists(paths_.RegistryLock));
  }
  ASSERT_TRUE(platform::WriteFile(dir_ + "/f", ""));
  paths_.StateDir = dir_ + "/f/tesk";
  paths_.RegistryLock = paths_.StateDir + "/workspaces.lock";
  auto lock = LockRegistry(paths_);
  ASSERT_FALSE(lock);
  EXPECT_THAT(lock.error().Message, StartsWith("failed to create directory: "));
}

// Invocations that register at the same moment keep each other's entries:
// 50 processes, released together, each lock, load, register and save.
TEST_F(RegistryTest, ConcurrentRegistrationsAllKept) {
  constexpr int kProcs = 50;
  paths_.StateDir = dir_ + "/state";
  paths_.RegistryLock = paths_.StateDir + "/workspaces.lock";
  paths_.WorkspacesFile = file_;

  // A pipe used as a starting gate. No byte is ever written to it; closing the write end is the
  // signal.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child inherits a copy of the write end, and the read below ends only when every copy
      // is closed. A child that kept its own would wait for ever.
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) > 0) {
      }
      // Taken before Load and held until after Save. If two processes loaded the same list first,
      // the later save would drop the entry of the earlier one.
      auto lock = LockRegistry(paths_);
      // _exit ends the child without running destructors or the rest of the test, so the parent's
      // fixture stays in place. The codes 2 to 5 tell which step failed.
      if (!lock) _exit(2);
      auto reg = Load(paths_.WorkspacesFile);
      if (!reg) _exit(3);
      if (!reg->Register("/proj/" + std::to_string(i))) _exit(4);
      _exit(reg->Save() ? 0 : 5);
    }
    kids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // releases every child at once
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The printed value is the raw wait status, not the exit code: on Linux a child that ended
    // with 3 shows as 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  // Read only after every child has been waited for, so no save can still be under way.
  auto reg = Load(file_);
  ASSERT_TRUE(reg) << reg.error().Message;
  EXPECT_EQ(reg->List().size(), static_cast<size_t>(kProcs));
  std::vector<Workspace> want;
  for (int i = 0; i < kProcs; ++i) want.push_back(Made("/proj/" + std::to_string(i)));
  // Numeric order is not text order: "/proj/10" comes before "/proj/2", so the list must be sorted
  // the way Sorted does it.
  std::sort(want.begin(), want.end(),
            [](const Workspace& a, const Workspace& b) { return a.HostPath < b.HostPath; });
  EXPECT_EQ(Sorted(*reg), want);
}

}  // namespace
}  // namespace tesk::workspace
