// What a boot attempt has changed, undone unless the boot commits.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/config/paths.h"
#include "internal/platform/process.h"

namespace tesk::vm {

// What a boot has changed on the way to a VM that answers, undone unless
// the boot commits: the share and login records (until QEMU is launched;
// a failure after that removes every run-state file itself), the raised
// limit on open files (restored once the launch is over in any case), and
// the virtiofs daemons. It holds the interrupts from the launch on, and
// undoes while it still holds them, so that a pending signal takes effect
// only after the undo.
class BootAttempt {
 public:
  explicit BootAttempt(const config::Paths& paths) : paths_(paths) {}
  ~BootAttempt();
  BootAttempt(const BootAttempt&) = delete;
  BootAttempt& operator=(const BootAttempt&) = delete;

  // The soft limit to put back, when RaiseFileLimitFor changed it.
  void FileLimitRaised(std::optional<uint64_t> old) { oldFileLimit_ = old; }
  void RestoreFileLimit();
  platform::InterruptHold& HoldInterrupts() { return hold_.emplace(); }
  // Daemons may run from now on: every way out but a commit ends them.
  void DaemonsStarting() { ownsDaemons_ = true; }
  // QEMU runs: the records are the VM's now.
  void Launched() { ownsRecords_ = false; }
  void Commit() { committed_ = true; }

 private:
  // Declared first, so that it ends after the destructor's undo.
  std::optional<platform::InterruptHold> hold_;
  const config::Paths& paths_;
  std::optional<uint64_t> oldFileLimit_;
  bool ownsRecords_ = true;
  bool ownsDaemons_ = false;
  bool committed_ = false;
};

}  // namespace tesk::vm
