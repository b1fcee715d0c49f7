// Helpers shared by the fuzz targets: a private HOME so that the tool's path
// layout points at a scratch directory, and a file to hand inputs to the file
// readers.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"

namespace tesk::fuzz {

// Points HOME at a fresh temporary directory, once.
inline const std::string& ScratchHome() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/tesk-fuzz-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                          "TESK_MEMORY", "TESK_CPUS"})
      unsetenv(v);
    return dir;
  }();
  return home;
}

// The path layout under ScratchHome.
inline config::Paths ScratchPaths() {
  ScratchHome();
  return config::PathsFromEnvironment();
}

// Writes the input to `path`, creating its directory.
inline void PutFile(const std::string& path, const uint8_t* data, size_t size) {
  (void)platform::MakeDirs(platform::DirName(path));
  if (!platform::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size)))
    abort();
}

}  // namespace tesk::fuzz
