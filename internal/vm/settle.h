// The registry as a boot shares it: read under the registry lock once
// registrations have settled, with the lock still held.
#pragma once

#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/workspace/registry.h"

namespace tesk::vm {

// The registry lock is held so that no registration slips in before QEMU
// has its share list. Runs started together register one after another
// while the first of them is already here, so the list is taken only once
// the registry has been quiet for 300 ms (or 5 s have passed): at once when
// the file was last written that long ago or does not exist, as for a start
// with nothing registering; otherwise it is read again 300 ms after its last
// change, and taken when that reading finds it unchanged or agrees with the
// one before. Every run that registers within 300 ms of the one before it
// is shared; a run whose registration comes after the boot took the list is
// told to restart the VM.
struct SettledRegistry {
  locks::Held Lock;
  workspace::Registry Registry;
};
platform::Result<SettledRegistry> SettleRegistry(const config::Paths& paths,
                                                 platform::Clock& clock = platform::RealClock());

}  // namespace tesk::vm
