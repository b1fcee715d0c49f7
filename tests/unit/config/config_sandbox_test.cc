// The vm table's sandbox keys.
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
#include "tests/unit/config/config_fixture.h"
#include "tests/unit/support.h"

namespace tesk::config {
namespace {

using test_support::ConfigTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The sandbox keys: network policy, allow list, resolve overrides, forwards,
// memory reclaim and discards; each error names the key and, for a list, the
// entry.
TEST_F(ConfigTest, SandboxSettings) {
  {
    WriteConfig("[vm]\ncpus = 2\n");
    auto cfg = Load(configFile_);
    ASSERT_TRUE(cfg) << cfg.error().Message;
    EXPECT_EQ(cfg->VM.Network, "open");
    // Network reads "open" here without the key being in the file; NetworkSet is what tells the
    // default from a written value.
    EXPECT_FALSE(cfg->VM.NetworkSet);
    EXPECT_TRUE(cfg->VM.Allow.empty());
    EXPECT_TRUE(cfg->VM.Forwards.empty());
    EXPECT_FALSE(cfg->VM.MemoryReclaim);
    EXPECT_FALSE(cfg->VM.Discard);
  }
  {
    // The forward list mixes the forms it accepts: one port as a string, a "host:guest" pair, and
    // a plain integer.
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
    ASSERT_EQ(cfg->VM.Forwards.size(), 3u);
    EXPECT_EQ(cfg->VM.Forwards[0].Host, 3000);
    // A single port stands for both ends, so "3000" forwards host 3000 to guest 3000.
    EXPECT_EQ(cfg->VM.Forwards[0].Guest, 3000);
    EXPECT_EQ(cfg->VM.Forwards[1].Host, 8080);
    // In a pair the host port comes first: "8080:80" is host 8080, guest 80.
    EXPECT_EQ(cfg->VM.Forwards[1].Guest, 80);
    EXPECT_EQ(cfg->VM.Forwards[2].Guest, 9000);
    EXPECT_TRUE(cfg->VM.MemoryReclaim);
    EXPECT_TRUE(cfg->VM.Discard);
  }
  struct Case {
    const char* text;
    const char* error;
  };
  // A list error quotes the entry at fault: in ["ok.test", "*"] the first entry passes and "*" is
  // named. An integer entry is quoted like a string, so 70000, above the highest port 65535,
  // appears as "70000". "3000" and "3000:80" clash because both claim host port 3000, although
  // their guest ports are 3000 and 80.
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
    // The trace adds the case's text to each failure in this scope, so the checks need no message
    // of their own.
    SCOPED_TRACE(c.text);
    // The table header is added here, so a case holds just the line under test.
    WriteConfig(std::string("[vm]\n") + c.text + "\n");
    auto cfg = Load(configFile_);
    ASSERT_FALSE(cfg);
    // Compares only the start of the message, as several expected texts stop after the quoted
    // entry and leave the explanation open.
    EXPECT_THAT(cfg.error().Message, StartsWith(Prefix() + c.error));
  }
}

}  // namespace
}  // namespace tesk::config
