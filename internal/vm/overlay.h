// The guest's disk: a qcow2 overlay on the base image, and the record of the
// base image it was created on, kept in a file beside it.
#pragma once

#include "internal/config/paths.h"
#include "internal/platform/error.h"

namespace tesk::vm {

// Makes the overlay ready for a boot. A missing one is created; one made on
// another base image (its record says so) is replaced by a fresh one, which
// is said before the boot; one without a record (made before records were
// kept) is kept and adopted.
platform::Result<> PrepareOverlay(const config::Paths& paths);

// True when the overlay exists and was created on a base image other than
// the one at BaseImage now: the next start replaces it with a fresh one.
bool OverlayOnOtherBase(const config::Paths& paths);

}  // namespace tesk::vm
