// The share guard: a seccomp filter that keeps a file-sharing daemon from
// making on the host what its owner could not safely find there. Installed
// in a process before it executes the daemon, it applies to the daemon and
// everything it starts, on top of the daemon's own filter.
//
// Refused with EPERM, whatever the path or descriptor:
//   - set-uid and set-gid bits: chmod, fchmod, fchmodat, fchmodat2; open,
//     openat, creat with O_CREAT or O_TMPFILE; mkdir, mkdirat; mknod,
//     mknodat (which also refuse character and block devices);
//   - owners other than the process's own: chown, fchown, lchown, fchownat
//     to another uid or gid, and the set*id calls (a daemon that takes on a
//     guest user's ids would create files owned by them);
//   - file capabilities and any other extended attribute: setxattr,
//     lsetxattr, fsetxattr (the names cannot be told apart here);
//   - renameat2 with RENAME_WHITEOUT, which makes a character device.
// Refused with ENOSYS, so that callers fall back to calls checked above:
// openat2 (its mode lies in a structure) and io_uring_setup (whose
// operations pass no filter).
// Any other architecture's or the x32 ABI's calls are refused with EPERM.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <vector>

#include "internal/platform/error.h"

namespace tesk::platform {

// The filter program for a process whose own ids are `uid` and `gid`.
std::vector<sock_filter> ShareGuardProgram(uid_t uid, gid_t gid);

// Sets no_new_privs and installs ShareGuardProgram for this process's real
// ids. Threads started later inherit it, and so does every program executed.
Result<> InstallShareGuard();

// Replaces this process with `argv[0]` (a path, not looked up), passing
// argv and the environment. Returns only on failure.
Error ExecProgram(char* const argv[]);

}  // namespace tesk::platform
