/*
 * Table-driven and single checks pin down how path strings are normalised, joined and reduced to
 * their directory. The tests pass plain text and create none of the paths they name, so the
 * expected values follow from the spelling alone.
 */
#include "internal/platform/path.h"

#include <gtest/gtest.h>

namespace tesk::platform {
namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

TEST(PathTest, CleanTable) {
  // A ".." cancels the element before it, vanishes at the root and stays at the front of a
  // relative path. In "a/../.." the first ".." removes "a" and the second remains, giving "..".
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/", "/a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../a", "../a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../c", "c"},
      {"/home/u/x/../proj", "/home/u/proj"},
      {"./a", "a"},
      {"a/./", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << "input: " << c.in;
}

TEST(PathTest, JoinDropsLeadingEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "a"}), "a");
  EXPECT_EQ(JoinPath({"/home/u/", ".local/share"}), "/home/u/.local/share");
  EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"/", "share", "tesk", "default-vm"}), "/share/tesk/default-vm");
  EXPECT_EQ(JoinPath({"rel/state", "tesk"}), "rel/state/tesk");
  EXPECT_EQ(JoinPath({"/x", ".."}), "/");
  EXPECT_EQ(JoinPath({"a", "/b/"}), "a/b");
}

TEST(PathTest, DirName) {
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("a"), ".");
  // The last slash ends the directory part, so a trailing slash costs only itself, not "b".
  EXPECT_EQ(DirName("a/b/"), "a/b");
}

}  // namespace
}  // namespace tesk::platform
