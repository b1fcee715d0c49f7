// The locks that keep concurrent tesk invocations apart, and the one order in
// which an invocation may hold them.
//
//   1. VM lock        every change to the VM's run state or disks: start,
//                     stop, reset, clean and rebuild hold it throughout.
//   2. Boot lock      held under the VM lock by the invocation that boots,
//                     from the launch until SSH answers; a login takes it
//                     alone to wait for a boot that is under way.
//   3. Registry lock  every load-change-save of the workspace registry, and
//                     the boot's final reading of it until QEMU runs.
//
// An invocation may take a lock only while it holds none that comes later in
// this list (a run registers, lets go of the registry lock, and only then
// takes the VM lock). Acquire refuses a request that breaks the order, so a
// deadlock between two invocations cannot arise.
#pragma once

#include <optional>

#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace tesk::locks {

enum class Kind { kVM = 1, kBoot = 2, kRegistry = 3 };

// One held lock; released when destroyed.
class Held {
 public:
  Held(Held&& other) noexcept;
  Held& operator=(Held&&) = delete;
  ~Held();

 private:
  friend platform::Result<Held> Acquire(Kind kind);
  // Without a lock file (nullopt): a read-only state directory.
  Held(Kind kind, std::optional<platform::FileLock> lock);

  Kind kind_;
  bool counted_ = true;  // false once moved from
  std::optional<platform::FileLock> lock_;
};

// Takes the lock of `kind`, creating StateDir and the lock file when they are
// missing. Where the lock file cannot be created because the file system is
// read-only, the value holds no lock and the caller goes on. A busy lock is
// first reported with one "[INFO] " line on standard error per invocation,
// "Waiting for another tesk command to finish...", then waited for.
platform::Result<Held> Acquire(Kind kind);

// All three, in order: what a command that removes the VM's disk or the
// registry holds, so that no boot, login wait or registration runs beside it.
struct All {
  Held vm;
  Held boot;
  Held registry;
};
platform::Result<All> AcquireAll();

}  // namespace tesk::locks
