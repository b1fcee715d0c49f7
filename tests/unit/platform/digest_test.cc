#include "internal/platform/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/files.h"
#include "tests/unit/support.h"

namespace tesk::platform {
namespace {

// Known SHA-256 values (FIPS 180-2 and the empty input), with a byte of
// every value from 0 to 255 to catch a digest or encoding that stops at a
// zero byte or treats high bytes as negative.
TEST(DigestTest, TextAndFilesGiveTheKnownSHA256) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  const struct {
    std::string data, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {allBytes, "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
  };
  test::ScratchDir scratch{"tesk-digest"};
  const std::string file = scratch.path() + "/data";
  for (const auto& c : cases) {
    auto text = SHA256Hex(c.data);
    ASSERT_TRUE(text) << text.error().Message;
    EXPECT_EQ(*text, c.want) << c.data.size() << " bytes";

    ASSERT_TRUE(WriteFile(file, c.data));
    auto fromFile = DigestFile(file);
    ASSERT_TRUE(fromFile) << fromFile.error().Message;
    EXPECT_EQ(fromFile->SHA256, c.want) << c.data.size() << " bytes";
    EXPECT_EQ(fromFile->Status.st_size, static_cast<off_t>(c.data.size()));
  }
}

}  // namespace
}  // namespace tesk::platform
