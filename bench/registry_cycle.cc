// Times the registry's read-modify-write as `run` does it: take the lock,
// load, register one directory, save.
//
//   registry_cycle FILE               50 cycles on FILE, each registering a new
//                                     directory; prints the mean and the fastest
//   registry_cycle --once FILE PATH   one cycle registering PATH
//   registry_cycle --fill N FILE      writes a registry of N directories
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/workspace/registry.h"

namespace {

using namespace tesk;

[[noreturn]] void die(std::string_view msg) {
  fmt::print(stderr, "registry_cycle: {}\n", msg);
  std::exit(1);
}

// A layout with the registry at `file` and its lock beside it, as it is in
// StateDir.
config::Paths pathsFor(const std::string& file) {
  config::Paths paths;
  paths.WorkspacesFile = file;
  paths.StateDir = platform::DirName(file);
  paths.RegistryLock = platform::JoinPath(paths.StateDir, "workspaces.lock");
  return paths;
}

void cycle(const config::Paths& paths, const std::string& path) {
  auto lock = workspace::LockRegistry(paths);
  if (!lock) die(lock.error().Message);
  auto reg = workspace::Load(paths.WorkspacesFile);
  if (!reg) die(reg.error().Message);
  if (auto ws = reg->Register(path); !ws) die(ws.error().Message);
  if (auto r = reg->Save(); !r) die(r.error().Message);
}

}  // namespace

// An exception (a failed allocation, a bad format) ends the run with its
// message instead of std::terminate.
int main(int argc, char** argv) try {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--once") {
    cycle(pathsFor(args[1]), args[2]);
    return 0;
  }
  if (args.size() == 3 && args[0] == "--fill") {
    auto n = platform::ParseInt64(args[1]);
    if (!n || *n < 0) die("--fill needs a count");
    workspace::Registry reg = workspace::NewRegistry(args[2]);
    for (int64_t i = 0; i < *n; ++i) {
      if (!reg.Register(fmt::format("/home/user/src/project-{:05d}", i))) die("register failed");
    }
    if (auto r = reg.Save(); !r) die(r.error().Message);
    return 0;
  }
  if (args.size() != 1) die("usage: registry_cycle FILE | --once FILE PATH | --fill N FILE");

  const config::Paths paths = pathsFor(args[0]);
  constexpr int kCycles = 50;
  size_t before = 0;
  if (auto reg = workspace::Load(paths.WorkspacesFile)) before = reg->List().size();
  std::vector<double> ms;
  for (int i = 0; i < kCycles; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    cycle(paths, fmt::format("/home/user/src/bench-cycle-{:03d}", i));
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    ms.push_back(d.count());
  }
  double mean = 0;
  for (double m : ms) mean += m;
  mean /= kCycles;
  fmt::print("{:.2f} ms per cycle (mean of {}, fastest {:.2f} ms, from {} workspaces)\n", mean,
             kCycles, *std::min_element(ms.begin(), ms.end()), before);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "registry_cycle: %s\n", e.what());
  return 1;
}
