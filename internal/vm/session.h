// The login of ssh and run, a session in the guest: the wait for a VM that
// is still booting, the login through the shared SSH master or on its own
// connection, its retries when the guest closed it before authentication,
// signals passed on to the guest command, and what ssh's log says of the
// end. Nothing here prints an error: the caller is handed ssh's own
// messages and the error text, and says them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"
#include "internal/vm/ssh.h"
#include "internal/workspace/registry.h"

namespace tesk::vm {

// Waits for a boot in progress, reads the status of a VM that should be
// running and returns its port; an error when the status cannot be read or
// the VM is not running.
platform::Result<int64_t> WaitForRunningPort(const config::Paths& paths);

// One login of ssh or run.
//
// With a RunID the remote command runs guarded (GuardedCommand): a SIGINT,
// SIGTERM, SIGHUP or SIGQUIT that reaches tesk is passed to the command's
// process group in the guest by a second login, the command has its grace
// to end, and the status is the command's, or 128 plus the signal's number
// when the login brings none back. Without one the signal is passed to the
// login itself. With a Share, a virtiofs daemon of that share found gone
// ends the wait with an error naming it (status 1). With the VM's PID, a
// login that loses its connection because the VM stopped or ended says so
// in an error (status 255, ssh's).
struct LoginRequest {
  bool Mux = false;  // through the master
  int64_t Port = 0;
  const GuestLogin& Login;
  bool Terminal = false;
  const std::string& RemoteCmd;
  // When not -1, files that stand for the login's standard input and
  // output: each attempt reads the input from its start and writes the
  // output afresh.
  int InFd = -1;
  int OutFd = -1;
  // The first pause before a retry (vm.login_retry_pause).
  std::chrono::milliseconds FirstPause = std::chrono::milliseconds(200);
  std::string RunID;
  const workspace::Workspace* Share = nullptr;
  std::optional<pid_t> VMPID;
};

// How a login ended, for the caller to say: ssh's own messages first (for
// standard error, as they are), then the text of an [ERROR] line when there
// is one, and the exit status.
struct LoginEnd {
  int Status = 0;
  std::string Said;
  std::string Error;
};

// Runs the login, tries a login that the guest closed before
// authentication again (six attempts, pauses taken on `clock` that double
// from FirstPause, with jitter), and returns how it ended: ssh's own status,
// 255 for an ssh ended by a signal, and status 1 with an error for a guest
// that does not answer (ssh's line of it then left out of Said). An ssh that
// could not be started, and an input or output file that cannot be rewound,
// are errors.
platform::Result<LoginEnd> LoginWithRetries(const config::Paths& paths, const LoginRequest& req,
                                            platform::Clock& clock = platform::RealClock());

// The login of ssh and run: through the shared SSH master when
// vm.ssh_multiplex is on and one can be had, otherwise a login of its own
// (vm.login: sshpass with the password, or ssh with the key). A VM booted
// with the other vm.login is an error, and so is a guest that QEMU paused
// and that cannot be resumed yet (ResumeIfPaused), before anything reaches
// the VM; a missing sshpass or ssh, and a line too long to pass, too.
// Otherwise as LoginWithRetries. `share`: the workspace that run's command
// uses (see LoginRequest).
platform::Result<LoginEnd> RunGuestLogin(const config::Paths& paths, const config::Config& cfg,
                                         int64_t port, bool terminal, const std::string& remoteCmd,
                                         const workspace::Workspace* share = nullptr, int inFd = -1,
                                         int outFd = -1);

// A step of LoginWithRetries, exposed for tests.
// What the end of one login attempt means, from its outcome and ssh's log
// (-E), when neither a signal was passed on nor the share's daemon ended it.
enum class AttemptEnd {
  kRetry,     // closed before authentication, and another attempt may follow
  kNoAnswer,  // the guest did not answer in time
  kEnded,     // anything else: the login's status stands
};
struct AttemptVerdict {
  AttemptEnd End = AttemptEnd::kEnded;
  std::string Shown;     // the log as the user is shown it (not for kRetry)
  std::string NoAnswer;  // kNoAnswer: ssh's line that says so, left out of Shown
  int Status = 0;        // kEnded: ssh's status, 255 for an ssh a signal ended
  bool Lost = false;     // kEnded: ssh failed or was ended, as when the VM goes
};
// `mayRetry`: attempts are left and no interrupt was received.
AttemptVerdict ClassifyAttempt(const platform::ProcessResult& r, std::string_view log,
                               bool mayRetry);

}  // namespace tesk::vm
