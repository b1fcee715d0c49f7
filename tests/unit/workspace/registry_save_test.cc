// The registry's saving and locking: the layout written, its modes and failures,
// and registrations at the same moment.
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

TEST_F(RegistryTest, SaveLayout) {
  Registry r = NewRegistry(file_);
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
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6 * 3 + 1);  // 6n + 2 lines
  EXPECT_EQ(text.back(), ']');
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
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6 + 1);
  EXPECT_THAT(text, HasSubstr("\"hash\": \"2\""));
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
  EXPECT_EQ(*platform::ReadFile(dir_ + "/state"), "x");

  // A directory where the file should be.
  std::string dirfile = dir_ + "/d/workspaces.json";
  ASSERT_TRUE(platform::MakeDirs(dirfile));
  Registry d = NewRegistry(dirfile);
  s = d.Save();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message, StartsWith("failed to write workspaces file: "));
  EXPECT_EQ(r.List().size(), 1u);
}

// A save that fails halfway through writing keeps the old file whole. The
// file-size limit stops the write whoever runs the test, root included.
TEST_F(RegistryTest, FailedSaveKeepsOldFile) {
  std::string file = dir_ + "/workspaces.json";
  Registry r = NewRegistry(file);
  ASSERT_TRUE(r.Register("/old"));
  ASSERT_TRUE(r.Save());
  const std::string before = *platform::ReadFile(file);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(r.Register("/new/" + std::to_string(i)));

  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto s = r.Save();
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

  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) > 0) {
      }
      auto lock = LockRegistry(paths_);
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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  auto reg = Load(file_);
  ASSERT_TRUE(reg) << reg.error().Message;
  EXPECT_EQ(reg->List().size(), static_cast<size_t>(kProcs));
  std::vector<Workspace> want;
  for (int i = 0; i < kProcs; ++i) want.push_back(Made("/proj/" + std::to_string(i)));
  std::sort(want.begin(), want.end(),
            [](const Workspace& a, const Workspace& b) { return a.HostPath < b.HostPath; });
  EXPECT_EQ(Sorted(*reg), want);
}

}  // namespace
}  // namespace tesk::workspace
