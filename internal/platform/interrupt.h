// The interrupt signals (SIGINT, SIGTERM, SIGHUP and SIGQUIT) as the
// waits for a child and InterruptHold keep them.
#pragma once

#include <signal.h>

namespace tesk::platform {

// Keeps `sig` as the first interrupt received, unless one was kept before;
// ReceivedInterrupt() returns it.
void NoteInterrupt(int sig);

// The set of the interrupt signals.
sigset_t InterruptSet();

// Whether `sig` is one of the interrupt signals.
bool IsInterrupt(int sig);

}  // namespace tesk::platform
