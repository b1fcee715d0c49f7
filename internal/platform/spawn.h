// The posix_spawn set-up that the ways of starting a program share:
// RunCommand, Child and SpawnDetached.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace tesk::platform {

// Sets up posix_spawn file actions and attributes; owns both. Init() must
// succeed before either is used.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  ~SpawnSetup() {
    if (have_actions_) posix_spawn_file_actions_destroy(&actions_);
    if (have_attr_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the error number of the first step that failed.
  int Init() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) return rc;
    have_actions_ = true;
    if (int rc = posix_spawnattr_init(&attr_); rc != 0) return rc;
    have_attr_ = true;
    return 0;
  }

  posix_spawn_file_actions_t* Actions() { return &actions_; }
  posix_spawnattr_t* Attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool have_actions_ = false;
  bool have_attr_ = false;
};

// Starts cmd's program with its arguments, in its environment (this
// process's own where cmd.env is unset), as the set-up describes.
Result<pid_t> Spawn(SpawnSetup& setup, const Command& cmd);

// The spawn's streams, descriptors, signal dispositions and process group
// for `cmd`; output to capture goes to `captureEnd`. A posix_spawn error
// number, 0 when all is set.
int ConfigureSpawn(SpawnSetup& setup, const Command& cmd, int captureEnd, bool grouped);

// Fills the end of `result` (exit code or signal) from a wait status.
void FillStatus(int status, ProcessResult& result);

}  // namespace tesk::platform
