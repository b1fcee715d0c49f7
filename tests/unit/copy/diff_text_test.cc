// What diff prints for the guest's changes, in each of its three forms, with
// the unified diffs themselves made by a stand-in that says what it was
// given.
#include "internal/copy/diff_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "tests/unit/support.h"

namespace tesk::copy {
namespace {

using platform::JoinPath;

class DiffTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host as it is now: same.txt as the copy saw it, moved.txt changed
    // since, lost.txt gone.
    ASSERT_TRUE(platform::WriteFile(JoinPath(dir_.path(), "same.txt"), "old\n"));
    ASSERT_TRUE(platform::WriteFile(JoinPath(dir_.path(), "moved.txt"), "host now\n"));
    for (const char* path : {"same.txt", "moved.txt", "lost.txt"}) {
      record(path, {.Type = EntryType::kFile,
                    .Mode = 0644,
                    .Size = 4,
                    .Digest = ContentDigest(path, "old\n")});
    }
    record("gone", {.Type = EntryType::kDir, .Mode = 0755});
    record("mode.sh", {.Type = EntryType::kFile, .Mode = 0644, .Size = 2, .Digest = "d"});
    record("blob", {.Type = EntryType::kFile, .Mode = 0644, .Size = 5, .Digest = "b"});
    const std::string_view binaryData(binary_);
    changes_ = {
        modified("blob", binaryData),
        {.Path = "fifo", .What = Change::Kind::kSkipped, .GuestKind = 'p'},
        {.Path = "gone", .What = Change::Kind::kDeleted},
        modified("lost.txt", "guest\n"),
        {.Path = "mode.sh",
         .What = Change::Kind::kMode,
         .New = {.Path = "mode.sh", .Type = EntryType::kFile, .Mode = 0755, .Data = "x\n"}},
        modified("moved.txt", "guest\n"),
        {.Path = "new.txt",
         .What = Change::Kind::kAdded,
         .New = {.Path = "new.txt", .Type = EntryType::kFile, .Mode = 0600, .Data = "hi\n"}},
        modified("same.txt", "guest\n"),
    };
  }

  void record(const std::string& path, HostState host) {
    state_.Entries[path] = CopyEntry{.Host = std::move(host)};
  }
  static Change modified(const std::string& path, std::string_view data) {
    return {.Path = path,
            .What = Change::Kind::kModified,
            .New = {.Path = path, .Type = EntryType::kFile, .Mode = 0644, .Data = data}};
  }

  std::string text(DiffForm form, bool colour = false) {
    auto tree = platform::SafeTree::Open(dir_.path());
    EXPECT_TRUE(tree);
    auto out = DiffText(state_, changes_, *tree, form, colour,
                        [](const std::string& path, const std::optional<std::string>& before,
                           std::string_view after, bool c) -> platform::Result<UnifiedDiff> {
                          return UnifiedDiff{.Text = fmt::format("<{} [{}] -> [{}]{}>\n", path,
                                                                 before.value_or("none"), after,
                                                                 c ? " colour" : ""),
                                             .Added = 2,
                                             .Removed = before ? 1 : 0};
                        });
    EXPECT_TRUE(out) << out.error().Message;
    return out.value_or("");
  }

  test::ScratchDir dir_{"tesk-diff-text"};
  const std::string binary_ = std::string("bi\0n\n", 5);
  CopyState state_;
  std::vector<Change> changes_;
};

TEST_F(DiffTextTest, NameStatusGivesALetterAPath) {
  EXPECT_EQ(text(DiffForm::kNameStatus),
            "M\tblob\nS\tfifo\nD\tgone\nM\tlost.txt\nM\tmode.sh\nM\tmoved.txt\nA\tnew.txt\n"
            "M\tsame.txt\n");
}

// A text file is diffed against the host's file: as the copy saw it, or as
// it is now when the host changed it since (with a note); a file the host no
// longer has gets the note alone.
TEST_F(DiffTextTest, PatchShowsEveryChange) {
  EXPECT_EQ(text(DiffForm::kPatch, true),
            "binary file blob changed (5 -> 5 bytes)\n"
            "skipped fifo: a FIFO (apply makes none)\n"
            "deleted directory gone\n"
            "conflict: lost.txt is gone from the host since the copy saw it\n"
            "mode mode.sh 0644 -> 0755\n"
            "conflict: moved.txt changed on the host since the copy saw it; shown against the "
            "host's file as it is now\n"
            "<moved.txt [host now\n] -> [guest\n] colour>\n"
            "added file new.txt (mode 0600)\n"
            "<new.txt [none] -> [hi\n] colour>\n"
            "<same.txt [old\n] -> [guest\n] colour>\n");
}

// The diffstat counts each diff's lines, without colour, and sums them up;
// the note of a file the host no longer has comes before its line.
TEST_F(DiffTextTest, StatCountsTheLines) {
  EXPECT_EQ(text(DiffForm::kStat, true),
            " blob | Bin 5 -> 5 bytes\n"
            " fifo | skipped\n"
            " gone | deleted\n"
            "conflict: lost.txt is gone from the host since the copy saw it\n"
            " lost.txt | added\n"
            " mode.sh | mode\n"
            " moved.txt | 3 ++-\n"
            " new.txt | 2 ++\n"
            " same.txt | 3 ++-\n"
            " 8 paths changed, 6 insertions(+), 2 deletions(-)\n");
}

// A diff that fails is the text's error.
TEST_F(DiffTextTest, AFailedDiffIsAnError) {
  auto tree = platform::SafeTree::Open(dir_.path());
  ASSERT_TRUE(tree);
  auto out =
      DiffText(state_, changes_, *tree, DiffForm::kPatch, false,
               [](const std::string&, const std::optional<std::string>&, std::string_view,
                  bool) -> platform::Result<UnifiedDiff> { return platform::Fail("diff failed"); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message, "diff failed");
}

}  // namespace
}  // namespace tesk::copy
