// The locks that keep concurrent tesk invocations apart, and the one order in
// which an invocation may hold them.
//
//   0. Guest lock     held shared by every run and ssh from before it looks
//                     at the running VM until its login has ended; held
//                     exclusive, and only ever tried, by a run that restarts
//                     the VM to share its directory (vm.new_directories =
//                     "restart"), from before the stop to the end of the
//                     boot. A restart thus ends no command in the guest, and
//                     a login that starts meanwhile waits for the new boot.
//   1. Copy lock      one per copy of a directory (run --copy, diff,
//                     apply, discard): from reading the copy's record to
//                     saving it, the boot of the VM included; a run lets go
//                     of it before the user's command starts.
//   2. VM lock        every change to the VM's run state or disks: start,
//                     stop, reset, clean and rebuild hold it throughout.
//   3. Boot lock      held under the VM lock by the invocation that boots,
//                     from the launch until SSH answers; a login takes it
//                     alone to wait for a boot that is under way.
//   4. Registry lock  every load-change-save of the workspace registry, and
//                     a boot's reading of it: from the final reading of the
//                     registry to the end of the boot, the readiness wait
//                     and the SSH master's start included, so a registration
//                     made while a boot is under way waits for that whole
//                     boot.
//   5. Master lock    the creation and the ending of the SSH master
//                     (vm.ssh_multiplex): a boot takes it with the three
//                     above held, a stop with the VM lock (reset and clean
//                     with all three), a login that finds no master with
//                     none.
//   6. Session slots  one of the master's eight session slots, held by a
//                     login for as long as its session through the master
//                     lasts. A slot is only ever tried (TryAcquireSession),
//                     never waited for, and a login takes it with no other
//                     lock held.
//
// An invocation may take a lock only while it holds none that comes later in
// this list (a run registers, lets go of the registry lock, and only then
// takes the VM lock; a login holding a session slot never starts a master).
// Acquire refuses a request that breaks the order, so a deadlock between two
// invocations cannot arise. Every lock file is in the path layout
// (internal/config/paths.h).
#pragma once

#include <optional>

#include "internal/config/paths.h"
#include "internal/platform/error.h"
#include "internal/platform/file_lock.h"

namespace tesk::locks {

enum class Kind {
  kGuest = 0,
  kCopy = 1,
  kVM = 2,
  kBoot = 3,
  kRegistry = 4,
  kMaster = 5,
  kMasterSession = 6
};

// One held lock; released when destroyed.
class Held {
 public:
  Held(Held&& other) noexcept;
  Held& operator=(Held&&) = delete;
  ~Held();

 private:
  friend platform::Result<Held> Acquire(const config::Paths& paths, Kind kind);
  friend platform::Result<std::optional<Held>> TryAcquireSession(const config::Paths& paths);
  friend platform::Result<Held> AcquireGuestSession(const config::Paths& paths);
  friend platform::Result<std::optional<Held>> TryAcquireGuestAlone(const config::Paths& paths);
  friend platform::Result<Held> AcquireCopy(const std::string& path);
  // Without a lock file (nullopt): a read-only state directory.
  Held(Kind kind, std::optional<platform::FileLock> lock);

  Kind kind_;
  bool counted_ = true;  // false once moved from
  std::optional<platform::FileLock> lock_;
};

// Takes the lock of `kind` (any but kGuest and kMasterSession) in the layout `paths`,
// creating its StateDir and the lock file when they are missing. Where the
// lock file cannot be created because the file system is read-only, the
// value holds no lock and the caller goes on. A busy VM, boot or registry
// lock is first reported with one "[INFO] " line on standard error per
// invocation, "Waiting for another tesk command to finish...", then waited
// for; a busy master lock (a master being started, a second or two) is
// waited for without a word.
platform::Result<Held> Acquire(const config::Paths& paths, Kind kind);

// The guest lock, shared, as a run or ssh holds it around its login: waited
// for while a restart holds it, with the notice of Acquire. A read-only
// state directory gives a value without a lock, as Acquire does.
platform::Result<Held> AcquireGuestSession(const config::Paths& paths);
// The guest lock, exclusive, without waiting: empty while any run or ssh
// holds it shared (or another restart holds it).
platform::Result<std::optional<Held>> TryAcquireGuestAlone(const config::Paths& paths);
// The copy lock at `path` (its directory must exist), reported while
// waited for as the VM lock is.
platform::Result<Held> AcquireCopy(const std::string& path);

// The master's session slots.
inline constexpr int kMasterSessions = 8;
// The first free one of the kMasterSessions session slots, without waiting;
// empty when every slot is taken. Fails when a slot cannot be locked at all.
platform::Result<std::optional<Held>> TryAcquireSession(const config::Paths& paths);

// Whether another invocation holds the VM lock (a stop, start, reset, clean
// or rebuild under way). It never waits and holds nothing afterwards, so it
// may be asked with any lock held; false when the lock cannot be tried.
bool VMLockBusy(const config::Paths& paths);

// All three, in order: what a command that removes the VM's disk or the
// registry holds, so that no boot, login wait or registration runs beside it.
struct All {
  Held VM;
  Held Boot;
  Held Registry;
};
platform::Result<All> AcquireAll(const config::Paths& paths);

}  // namespace tesk::locks
