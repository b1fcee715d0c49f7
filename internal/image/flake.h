// The user's flake: where the default flake shipped with tesk is, and the
// seeding of the user's flake from it.
#pragma once

#include <string>

#include "internal/config/paths.h"
#include "internal/platform/error.h"

namespace tesk::image {

// Where the default flake was found at start-up; empty when none was.
inline std::string DefaultFlakePath;
// Looks for the default flake and sets DefaultFlakePath.
void FindDefaultFlake();

// Seeds UserFlake from the default flake when it holds no flake.nix yet.
platform::Result<> EnsureUserFlake(const config::Paths& paths);
// Copies the bytes of src to dst (created 0644, or truncated keeping its mode).
platform::Result<> CopyFile(const std::string& src, const std::string& dst);

}  // namespace tesk::image
