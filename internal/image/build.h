// The rebuild's pipeline: the disk image and the VM runner built from the
// user's flake, and the built image put in place of the base image.
#pragma once

#include <expected>
#include <string>

#include "internal/config/paths.h"

namespace tesk::image {

// A failed rebuild: the text of its [ERROR] line, and whether a signal
// interrupted the copy of the base image (which is then left unchanged).
struct RebuildError {
  std::string Message;
  bool Interrupted = false;
};

// Seeds the user's flake when it has none, builds its disk image and puts
// the image's qcow2 file in place of BaseImage, then builds its VM runner
// and points VMRunner at it, with an [INFO] line for each step. The caller
// holds the VM lock, so that no start makes an overlay on a base image that
// is being replaced.
std::expected<void, RebuildError> Rebuild(const config::Paths& paths);

}  // namespace tesk::image
