// The registry as a boot shares it, once registrations have settled.
#include "internal/vm/settle.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/files.h"
#include "internal/platform/system.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using platform::Result;

// How long the registry must have stayed unchanged before a boot takes its
// share list, and the most a boot waits for that.
constexpr auto kSettleQuiet = 300ms;
constexpr auto kSettleLimit = 5s;

std::vector<std::string> hostPaths(const workspace::Registry& reg) {
  std::vector<std::string> paths;
  for (const auto& ws : reg.List()) paths.push_back(ws.HostPath);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// How long ago the registry file was last written: "ever so long" when there
// is none (nothing was ever registered, or a reset removed it), none when
// that is not known (a file that cannot be examined, or a time ahead of the
// clock, which was set back).
std::optional<std::chrono::milliseconds> registryAge(const config::Paths& paths) {
  auto st = platform::Stat(paths.WorkspacesFile);
  if (!st && platform::IsNotFound(st.error())) return std::chrono::milliseconds::max();
  if (!st) return std::nullopt;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st->st_mtim.tv_sec) +
          std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - written);
  if (age < 0ms) return std::nullopt;
  return age;
}

}  // namespace

Result<SettledRegistry> SettleRegistry(const config::Paths& paths, platform::Clock& clock) {
  const auto deadline = clock.Now() + kSettleLimit;
  std::optional<std::vector<std::string>> previous;
  std::chrono::milliseconds pause = kSettleQuiet;
  for (;;) {
    if (previous) clock.Sleep(pause);
    auto lock = TESK_TRY(workspace::LockRegistry(paths));
    auto reg = TESK_TRY(workspace::Load(paths.WorkspacesFile));
    const auto age = registryAge(paths);
    std::vector<std::string> paths = hostPaths(reg);
    if ((age && *age >= kSettleQuiet) || paths == previous || clock.Now() >= deadline) {
      return SettledRegistry{std::move(lock), std::move(reg)};
    }
    previous = std::move(paths);
    pause = age ? std::max(kSettleQuiet - *age, std::chrono::milliseconds(1)) : kSettleQuiet;
  }
}

}  // namespace tesk::vm
