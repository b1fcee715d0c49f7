// The PID and SSH port file reader: any bytes give a number or an error,
// never a crash; an accepted number reads back from its decimal form.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/platform/path.h"
#include "internal/vm/runstate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tesk;
  const config::Paths paths = fuzz::ScratchPaths();
  fuzz::PutFile(paths.PIDFile, data, size);
  auto n = vm::ReadNumberFile(paths.PIDFile);
  if (n) {
    fuzz::PutFile(paths.SSHPortFile, reinterpret_cast<const uint8_t*>(std::to_string(*n).data()),
                  std::to_string(*n).size());
    auto again = vm::ReadNumberFile(paths.SSHPortFile);
    if (!again || *again != *n) __builtin_trap();
  }
  // The liveness check must survive any content too.
  (void)vm::IsRunning(paths);
  return 0;
}
