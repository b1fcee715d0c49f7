// The settings loader over arbitrary tesk.toml contents: a record or the
// parse error naming the file, never a crash or an uncaught exception.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tesk;
  const config::Paths paths = fuzz::ScratchPaths();
  fuzz::PutFile(paths.ConfigFile, data, size);
  auto cfg = config::Load(paths.ConfigFile);
  if (!cfg &&
      cfg.error().Message.rfind("failed to parse config file " + paths.ConfigFile + ": ", 0) != 0)
    __builtin_trap();
  return 0;
}
