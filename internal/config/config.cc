#include "internal/config/config.h"

namespace tesk::config {

platform::Result<Config> Load() { return platform::Fail("settings are not built yet"); }

}  // namespace tesk::config
