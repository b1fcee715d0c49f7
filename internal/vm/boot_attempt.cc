// What a boot attempt has changed, undone unless the boot commits.
#include "internal/vm/boot_attempt.h"

#include "internal/config/paths.h"
#include "internal/platform/files.h"
#include "internal/platform/system.h"
#include "internal/vm/virtiofs.h"

namespace tesk::vm {

BootAttempt::~BootAttempt() {
  if (committed_) return;
  RestoreFileLimit();
  if (ownsRecords_) {
    (void)platform::Remove(paths_.SharesFile);
    (void)platform::Remove(paths_.LoginRecordFile);
  }
  if (ownsDaemons_) EndDaemons(paths_);
}

void BootAttempt::RestoreFileLimit() {
  if (oldFileLimit_) (void)platform::SetOpenFileSoftLimit(*oldFileLimit_);
  oldFileLimit_.reset();
}

}  // namespace tesk::vm
