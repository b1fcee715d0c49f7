#include "internal/vm/lifecycle.h"

namespace tesk::vm {

bool IsRunning() { return false; }
platform::Result<VMStatus> Status() { return VMStatus{}; }
platform::Result<> Stop() { return {}; }
platform::Result<> Start(const config::Config&, const workspace::Registry&) {
  return platform::Fail("VM start is not built yet");
}

}  // namespace tesk::vm
