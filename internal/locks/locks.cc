#include "internal/locks/locks.h"

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "internal/config/paths.h"
#include "internal/logging/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/file_lock.h"

namespace tesk::locks {
namespace {

using platform::Result;

// How many locks of each kind this process holds, by rank.
std::array<int, 7> heldCount{};
bool toldWaiting = false;

int rank(Kind kind) { return static_cast<int>(kind); }

const std::string& lockPath(const config::Paths& paths, Kind kind) {
  switch (kind) {
    case Kind::kGuest:
      return paths.GuestLock;
    case Kind::kCopy:
    case Kind::kVM:
      return paths.VMLock;
    case Kind::kBoot:
      return paths.BootLock;
    case Kind::kRegistry:
      return paths.RegistryLock;
    case Kind::kMaster:
    case Kind::kMasterSession:
      return paths.SSHMasterLock;
  }
  return paths.VMLock;
}

const char* failurePrefix(Kind kind) {
  switch (kind) {
    case Kind::kRegistry:
      return "failed to lock workspaces file";
    case Kind::kMaster:
      return "failed to lock the SSH master";
    case Kind::kMasterSession:
      return "failed to lock a session of the SSH master";
    case Kind::kGuest:
      return "failed to lock the guest's sessions";
    case Kind::kCopy:
      return "failed to lock the copy";
    case Kind::kVM:
    case Kind::kBoot:
      break;
  }
  return "failed to lock VM state";
}

// A request that would hold `kind` while a lock of the same or a later rank
// is held.
bool outOfOrder(Kind kind) {
  for (int r = rank(kind); r < static_cast<int>(heldCount.size()); ++r) {
    if (heldCount[static_cast<size_t>(r)] > 0) return true;
  }
  return false;
}

Result<platform::FileLock> lockOnce(Kind kind, const std::string& path) {
  auto now = TESK_TRY(platform::FileLock::TryAcquire(path));
  if (now) return std::move(*now);
  if (kind != Kind::kMaster && !toldWaiting) {
    toldWaiting = true;
    // On standard error: `v=$(tesk run cat f)` must capture the file only.
    logging::Notice("Waiting for another tesk command to finish...");
  }
  return platform::FileLock::Acquire(path);
}

// The shared lock, with the notice of lockOnce when an exclusive holder
// (a restart) makes it wait.
Result<platform::FileLock> lockShared(const std::string& path) {
  auto now = TESK_TRY(platform::FileLock::TryAcquireShared(path));
  if (now) return std::move(*now);
  if (!toldWaiting) {
    toldWaiting = true;
    logging::Notice("Waiting for another tesk command to finish...");
  }
  return platform::FileLock::AcquireShared(path);
}

// A lock that was waited for, as lockInState's callbacks give it.
Result<std::optional<platform::FileLock>> waited(Result<platform::FileLock> lock) {
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::optional<platform::FileLock>(std::move(*lock));
}

// What lockInState got: a lock, none (a read-only state directory), or
// Busy when the lock was only tried and another holder has it.
struct Got {
  bool Busy = false;
  std::optional<platform::FileLock> Lock;
};

// Creates StateDir when missing and locks the file of `kind` with `lock`,
// which returns the lock, or an empty value when it only tried.
template <typename Lock>
Result<Got> lockInState(const config::Paths& paths, Kind kind, Lock lock) {
  if (outOfOrder(kind)) {
    return platform::Fail(std::string(failurePrefix(kind)) + ": lock requested out of order");
  }
  const std::string& path = lockPath(paths, kind);
  // A clean run by another invocation may remove StateDir, lock files and
  // all, while this one waits; the directory is then made again.
  for (int attempt = 0;; ++attempt) {
    if (auto r = platform::MakeOwnDir(paths.StateDir); !r) {
      return platform::Wrap("failed to create directory", r.error());
    }
    Result<std::optional<platform::FileLock>> got = lock(path);
    if (got) {
      if (!*got) return Got{.Busy = true, .Lock = std::nullopt};
      return Got{.Busy = false, .Lock = std::move(*got)};
    }
    // A state directory on a read-only file system (one remounted after
    // errors) has no lock file to create, and nothing else can write there
    // either: the command goes on without the lock, so that a stop still
    // stops the VM.
    if (got.error().Code == EROFS) return Got{};
    if (!platform::IsNotFound(got.error()) || attempt == 2) {
      return platform::Wrap(failurePrefix(kind), got.error());
    }
  }
}

}  // namespace

Result<Held> AcquireCopy(const std::string& path) {
  constexpr Kind kind = Kind::kCopy;
  if (outOfOrder(kind)) {
    return platform::Fail(std::string(failurePrefix(kind)) + ": lock requested out of order");
  }
  auto lock = lockOnce(kind, path);
  if (!lock) return platform::Wrap(failurePrefix(kind), lock.error());
  return Held(kind, std::move(*lock));
}

Held::Held(Kind kind, std::optional<platform::FileLock> lock)
    : kind_(kind), lock_(std::move(lock)) {
  ++heldCount[static_cast<size_t>(rank(kind_))];
}

Held::Held(Held&& other) noexcept
    : kind_(other.kind_), counted_(other.counted_), lock_(std::move(other.lock_)) {
  other.lock_.reset();
  other.counted_ = false;
}

Held::~Held() {
  if (counted_) --heldCount[static_cast<size_t>(rank(kind_))];
}

Result<Held> Acquire(const config::Paths& paths, Kind kind) {
  if (kind == Kind::kMasterSession || kind == Kind::kGuest || kind == Kind::kCopy) {
    return platform::Fail(std::string(failurePrefix(kind)) + ": taken with a function of its own");
  }
  auto got = TESK_TRY(lockInState(
      paths, kind, [kind](const std::string& path) { return waited(lockOnce(kind, path)); }));
  return Held(kind, std::move(got.Lock));
}

Result<Held> AcquireGuestSession(const config::Paths& paths) {
  auto got = TESK_TRY(lockInState(
      paths, Kind::kGuest, [](const std::string& path) { return waited(lockShared(path)); }));
  return Held(Kind::kGuest, std::move(got.Lock));
}

Result<std::optional<Held>> TryAcquireGuestAlone(const config::Paths& paths) {
  auto got = TESK_TRY(lockInState(paths, Kind::kGuest, [](const std::string& path) {
    return platform::FileLock::TryAcquire(path);
  }));
  if (got.Busy) return std::optional<Held>();
  return std::optional<Held>(Held(Kind::kGuest, std::move(got.Lock)));
}

// Never waits, so it needs no place in the order beyond its rank: a process
// may take several (a test standing in for several logins does).
Result<std::optional<Held>> TryAcquireSession(const config::Paths& paths) {
  constexpr Kind kind = Kind::kMasterSession;
  for (int i = 0; i < kMasterSessions; ++i) {
    auto slot = platform::FileLock::TryAcquire(paths.SSHSessionLock(i));
    if (!slot) return platform::Wrap(failurePrefix(kind), slot.error());
    if (*slot) return std::optional<Held>(Held(kind, std::move(**slot)));
  }
  return std::optional<Held>();
}

bool VMLockBusy(const config::Paths& paths) {
  auto lock = platform::FileLock::TryAcquire(paths.VMLock);
  return lock && !*lock;
}

Result<All> AcquireAll(const config::Paths& paths) {
  auto vm = TESK_TRY(Acquire(paths, Kind::kVM));
  auto boot = TESK_TRY(Acquire(paths, Kind::kBoot));
  auto registry = TESK_TRY(Acquire(paths, Kind::kRegistry));
  return All{std::move(vm), std::move(boot), std::move(registry)};
}

}  // namespace tesk::locks
