// The VM's run state: the PID and SSH port files, liveness, status and stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/error.h"
#include "internal/vm/lifecycle.h"
#include "internal/vm/timings.h"

namespace tesk::vm {

struct VMStatus {
  bool Running = false;
  int64_t PID = 0;
  int64_t SSHPort = 0;
};

bool IsRunning();
platform::Result<VMStatus> Status();
// Stops the VM recorded in PIDFile. The caller holds the VM lock (locks.h).
// The run-state files are removed only while they still name the VM stopped.
platform::Result<> Stop();
// Stop with the given timings instead of those of the settings.
platform::Result<> Stop(const Timings& timings);

// True when the QEMU recorded in PIDFile was launched with `tag` as a share.
bool RunningVMHasShare(const std::string& tag);
// How that QEMU shares `tag`; empty when it does not (or no VM runs).
std::optional<ShareKind> RunningVMShareKind(const std::string& tag);

// Internal steps, exposed for tests.
void cleanupStateFiles();
// Reads a PID or port file: whole file, white space trimmed, decimal integer.
// Only a regular file of at most kNumberFileLimit bytes is read.
platform::Result<int64_t> readNumberFile(const std::string& path);
// Room for any number with generous white space around it.
inline constexpr size_t kNumberFileLimit = 4096;

}  // namespace tesk::vm
