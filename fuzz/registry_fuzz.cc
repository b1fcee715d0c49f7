// The registry reader over arbitrary file contents: a registry or an error,
// never a crash or an uncaught exception; what loads survives a save and a
// second load unchanged; the fast reader of the saved layout and the general
// JSON reader agree on every input.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/workspace/json_reader.h"
#include "internal/workspace/layout_reader.h"
#include "internal/workspace/registry.h"

namespace {

bool ByPath(const tesk::workspace::Workspace& a, const tesk::workspace::Workspace& b) {
  return a.HostPath < b.HostPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tesk;
  const config::Paths paths = fuzz::ScratchPaths();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::unordered_map<std::string, workspace::Workspace> fast, general;
  auto general_ok = workspace::ReadGeneral(text, general);
  if (workspace::ReadLayout(text, fast) && (!general_ok || fast != general)) __builtin_trap();

  fuzz::PutFile(paths.WorkspacesFile, data, size);
  auto reg = workspace::Load(paths.WorkspacesFile);
  if (!reg) {
    if (reg.error().Message.rfind("failed to parse workspaces JSON: ", 0) != 0 &&
        reg.error().Message.rfind("failed to read workspaces file: ", 0) != 0)
      __builtin_trap();
    return 0;
  }
  auto first = reg->List();
  if (!reg->Save()) __builtin_trap();
  auto again = workspace::Load(paths.WorkspacesFile);
  if (!again) __builtin_trap();
  auto second = again->List();
  std::sort(first.begin(), first.end(), ByPath);
  std::sort(second.begin(), second.end(), ByPath);
  // Both readers refuse a file with invalid UTF-8, so every text that loads
  // is valid and is written back unchanged: the two must match whole.
  if (first != second) __builtin_trap();
  return 0;
}
