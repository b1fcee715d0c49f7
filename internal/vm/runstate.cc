#include "internal/vm/lifecycle.h"

namespace tesk::vm {

bool IsRunning() { return false; }
platform::Result<VMStatus> Status() { return VMStatus{}; }
platform::Result<> Stop() { return {}; }

}  // namespace tesk::vm
