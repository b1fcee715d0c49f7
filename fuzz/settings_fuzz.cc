// The settings loader over arbitrary tesk.toml contents: a record or the
// parse error naming the file, never a crash or an uncaught exception.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tesk;
  fuzz::ScratchHome();
  fuzz::PutFile(config::ConfigFile, data, size);
  auto cfg = config::Load();
  if (!cfg &&
      cfg.error().message.rfind("failed to parse config file " + config::ConfigFile + ": ", 0) != 0)
    __builtin_trap();
  return 0;
}
