// The guest contract's shares table as tesk compiles it in, against the
// table file both guests read, and the host directory behind each share.
#include "internal/vm/guest_shares.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/support.h"

namespace tesk::vm {
namespace {

struct Row {
  std::string Tag, MountPoint, Kind;
  bool operator==(const Row&) const = default;
};

std::vector<Row> tableFile() {
  std::ifstream in(std::string(TESK_SOURCE_DIR) + "/share/tesk/default-vm/guest/shares");
  EXPECT_TRUE(in) << "cannot read the shares table";
  std::vector<Row> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Row row;
    if (!(words >> row.Tag) || row.Tag.starts_with('#')) continue;
    words >> row.MountPoint >> row.Kind;
    rows.push_back(row);
  }
  return rows;
}

TEST(GuestSharesTest, CompiledTableIsTheFile) {
  std::vector<Row> compiled;
  for (const GuestShare& s : GuestShares()) {
    compiled.push_back({std::string(s.Tag), std::string(s.MountPoint),
                        s.Kind == GuestShareKind::kCache ? "cache" : "optional"});
  }
  const std::vector<Row> file = tableFile();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(compiled, file);
}

TEST(GuestSharesTest, EveryShareHasItsOwnHostDirectory) {
  const config::Paths paths = test::PathsUnder("/home/u");
  std::set<std::string> seen;
  for (const GuestShare& s : GuestShares()) {
    const std::string host = GuestShareHostPath(paths, s.Tag);
    EXPECT_TRUE(host.starts_with("/home/u/")) << s.Tag << ": " << host;
    EXPECT_TRUE(seen.insert(host).second) << s.Tag << " shares " << host << " again";
  }
  EXPECT_EQ(GuestShareHostPath(paths, "cargo_home"), paths.CargoHome);
  EXPECT_EQ(GuestShareHostPath(paths, "opencode_config"), paths.HostOpencodeConfig);
  for (const char* other : {"", "ws_0123", "cargo", "CARGO_HOME"}) {
    EXPECT_EQ(GuestShareHostPath(paths, other), "") << other;
  }
}

}  // namespace
}  // namespace tesk::vm
