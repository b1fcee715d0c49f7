/*
 * Loads the settings for command handlers, printing each warning to the log; a load error goes
 * back unprinted.
 */
#include "cmd/tesk/handlers.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"

namespace tesk::cmd {

platform::Result<config::Config> LoadSettings(const config::Paths& paths) {
  auto cfg = config::Load(paths.ConfigFile);
  if (cfg) {
    for (const auto& w : cfg->Warnings) logging::Err("[WARN] " + w + "\n");
  }
  return cfg;
}

}  // namespace tesk::cmd
