#include "internal/vm/lifecycle.h"

namespace tesk::vm {

platform::Result<> Start(const config::Config&, const workspace::Registry&) {
  return platform::Fail("VM start is not built yet");
}

}  // namespace tesk::vm
