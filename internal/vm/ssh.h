// The single builder of ssh invocations into the guest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/config/paths.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace tesk::vm {

enum class SSHForm { kProbe, kInteractive };

// The bounds on a login of the user's (interactive and through the master):
// a guest that does not get as far as the key exchange within the connect
// limit, or stops answering ssh's keep-alive probes (ServerAliveInterval
// apart, ServerAliveCountMax unanswered in a row), ends the login with an
// error. A command that runs and prints nothing keeps its login: the guest's
// sshd answers the probes, not the command.
inline constexpr int kLoginConnectTimeoutSeconds = 120;
inline constexpr int kServerAliveIntervalSeconds = 10;
inline constexpr int kServerAliveCountMax = 3;

// The remote command travels as one program argument, to sshpass and ssh
// here and to the shell that the guest's sshd starts. Linux refuses one of
// MAX_ARG_STRLEN (32 pages: 131072 bytes) or more, its terminating NUL
// counted, so at most this many bytes.
inline constexpr size_t kMaxArgumentBytes = 131071;
// Fails, naming the limit and the length, when `remoteCmd` cannot be passed
// as the guarded line below.
platform::Result<> CheckRemoteCommand(const std::string& remoteCmd);

// A signal that reaches tesk while run or ssh -c waits is passed to the
// guest command by a second login (ssh has no way of its own). The guest's
// sshd makes the shell of every session the leader of a session and a
// process group of its own; the guarded line has that shell write its PID,
// which is the group's, to DIR/tesk-run-ID.pid and run the command in a
// subshell, which first looks for DIR/tesk-run-ID.sig. The signal's login
// writes that file (the signal's number) before it reads the PID, so a
// signal that comes before the command has started keeps it from starting.
// The guard shell takes SIGINT, SIGTERM, SIGHUP and SIGQUIT without ending,
// waits for the subshell and exits with its status: a command that a
// signal ends gives 128 plus its number, as a shell reports it (a Ctrl-C
// on a terminal included, which ssh passes on as a character), where ssh
// would report a shell ended by a signal as 255.
inline constexpr std::string_view kGuestRunDir = "/run";
// How long the guest command has to end after the signal, in tenths of a
// second, before its group is killed with SIGKILL.
inline constexpr int kSignalGraceTenths = 50;
// A fresh ID: 16 hexadecimal digits.
std::string NewRunID();
std::string GuardedCommand(const std::string& remoteCmd, const std::string& id,
                           std::string_view dir = kGuestRunDir);
// The line of the signal's login: marks the run, sends `sig` to the
// command's group, waits for the group to end (`graceTenths` tenths of a
// second, then SIGKILL) and exits 0.
std::string SignalGuestCommand(const std::string& id, int sig, int graceTenths = kSignalGraceTenths,
                               std::string_view dir = kGuestRunDir);

// How tesk authenticates as the guest's root. A password (vm.login =
// "password", the default) is typed by sshpass from its SSHPASS entry; a
// key (vm.login = "key") is the user's own private key file, given to ssh
// itself, with no sshpass and no password anywhere.
struct GuestLogin {
  std::string Password;
  std::string KeyFile;  // empty for the password login

  // The password login; implicit, as the settings' ssh_password gives it.
  GuestLogin(std::string password) : Password(std::move(password)) {}
  GuestLogin(const char* password) : Password(password) {}
  static GuestLogin Key(std::string keyFile) {
    GuestLogin login("");
    login.KeyFile = std::move(keyFile);
    return login;
  }
  bool UsesKey() const { return !KeyFile.empty(); }
};

// The host-key policy of a login. With the password, the first login of a
// boot records the key that the guest presents (accept-new) in
// KnownHostsFile, which the boot removed. With the key, the boot pinned the
// VM's own host key there before QEMU was launched, and any other key is
// refused (yes): nothing else that answers on the port passes for the VM.
std::string HostKeyPolicy(const GuestLogin& login);

// The known-hosts line that names `publicKey` (the text of a ".pub" file:
// type, key and an optional comment, which is left out) as the key of the
// guest at loopback port `port`, with its line end. A text that is not one
// line of at least a type and a key is an error.
platform::Result<std::string> KnownHostsLine(int64_t port, std::string_view publicKey);

// What ssh says, in its output, when it refused the server's host key.
bool HostKeyRefused(std::string_view output);

// A prepared login command: with a password, sshpass running ssh, the
// password in SSHPASS only; with a key, ssh itself.
// `logFile`, when not empty, takes ssh's own messages (-E) instead of the
// user's standard error, which then carries only what the guest writes; the
// caller reads the file once the login has ended (see the log checks below).
// Without a terminal the log then holds INFO and VERBOSE messages too
// (LogLevel=VERBOSE), among them the closing of a connection before
// authentication and the authentication itself.
platform::Command guestSSHCommand(const config::Paths& paths, SSHForm form, int64_t port,
                                  const GuestLogin& login, bool terminal,
                                  const std::string& remoteCmd, const std::string& logFile = "");

// The probe's invocation (silent, connect timeout, null streams) with another
// remote command; guestSSHCommand(paths, kProbe, ...) is this with "exit 0".
platform::Command GuestProbeCommand(const config::Paths& paths, int64_t port,
                                    const GuestLogin& login, const std::string& remoteCmd);

// The shared connection (vm.ssh_multiplex). The master: authenticated
// like every login, it puts its socket at SSHControlSocket and runs until
// told to exit; every stream is the null device.
platform::Command GuestMasterCommand(const config::Paths& paths, int64_t port,
                                     const GuestLogin& login);
// An interactive login through the master; the terminal rule, the remote
// command and the streams are those of guestSSHCommand. The login is only
// used when ssh cannot have a session from the master.
platform::Command GuestMuxCommand(const config::Paths& paths, int64_t port, const GuestLogin& login,
                                  bool terminal, const std::string& remoteCmd,
                                  const std::string& logFile = "");
// The signal's login: null streams, its own bounds and no terminal; through
// the master when `viaMaster` (falling back to a connection of its own as
// GuestMuxCommand does).
platform::Command GuestSignalCommand(const config::Paths& paths, int64_t port,
                                     const GuestLogin& login, bool viaMaster,
                                     const std::string& remoteCmd);
// Tells the master to end (ssh -O exit), with null streams.
platform::Command MasterExitCommand(const config::Paths& paths);
// Whether a process's arguments are those of this state directory's master
// (as GuestMasterCommand gives them to ssh, or to sshpass before it): it is
// a master, and its control socket is SSHControlSocket.
bool IsMasterCommandLine(const config::Paths& paths, const std::vector<std::string>& args);

// Checks of ssh's own log (-E) of a login that has ended, one message a
// line. Only ssh writes there: nothing that the remote command prints can
// look like one of these.
//
// The connection broke (closed, reset, or garbled) and the log does not say
// that the login was authenticated: no remote command ran (commands run
// only after authentication), and the login may be tried again. Such a log
// comes from a login with a log file and no terminal (VERBOSE, above).
bool ClosedBeforeAuthentication(std::string_view log);
// The line that says the guest did not answer in time (the connect limit or
// the keep-alive probes), or "" when no line says so.
std::string NoAnswerLine(std::string_view log);
// The log as the user is shown it: without the lines of a session that the
// master could not open, after which ssh logs in on its own connection.
std::string LogForUser(std::string_view log);

}  // namespace tesk::vm
