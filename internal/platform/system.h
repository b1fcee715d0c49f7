// Process-level facilities: environment, working directory, signals, time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/fd.h"

namespace tesk::platform {

// The value of an environment variable; unset and empty both give "".
std::string GetEnv(const char* name);

// The real user ID of this process.
uid_t UserID();

// The absolute path the system reports for the working directory.
Result<std::string> Getcwd();

// The running executable with symbolic links resolved.
Result<std::string> ExecutablePath();

// True when the terminal attributes of `fd` can be queried.
bool IsTerminal(int fd);
// The width in columns of the terminal on `fd`; 0 when it is not a terminal
// or does not say.
int TerminalColumns(int fd);

// kill(2); returns 0 or the errno.
int SendSignal(pid_t pid, int sig);

// This process's ID.
pid_t ProcessID();

// From now on, `sig` ends reading on `fd` (shutdown of its reading side, so
// that a wait for input sees the end of it) while the hold is armed, and is
// remembered (SignalShutdownReceived, cleared by each arming). Disarmed, the
// signal does nothing.
void ShutdownReadOnSignal(int sig, int fd);
void DisarmShutdownOnSignal();
bool SignalShutdownReceived();

// The NUL-separated arguments of a process, from /proc/PID/cmdline.
Result<std::vector<std::string>> ProcessCmdline(pid_t pid);

// True when a listener on the Unix stream socket at `path` accepts a
// connection and sends something on it within `timeout` (an ssh control
// master greets every client at once); a listener that is stopped or hangs
// accepts but stays silent. A missing socket, one nobody listens on and a
// path too long for a socket are all false. *peer, when given, receives the listener's PID
// whenever the connection was accepted, 0 otherwise.
bool UnixSocketAnswers(const std::string& path, std::chrono::milliseconds timeout,
                       pid_t* peer = nullptr);
void SleepFor(std::chrono::milliseconds d);

// A Unix stream socket bound to `path` (which must not exist), its file
// given mode 0600, listening. The descriptor is close-on-exec.
Result<Fd> ListenUnixSocket(const std::string& path);
// A connection to the Unix stream socket at `path`, close-on-exec. It never
// waits: a listener whose queue of connections is full is an error (EAGAIN).
Result<Fd> ConnectUnixSocket(const std::string& path);
// chmod(2) of `path` itself.
Result<> SetFileMode(const std::string& path, mode_t mode);

// The start time of a process since boot, in clock ticks (field 22 of
// /proc/PID/stat): with the PID it names one process for as long as the
// system runs, whatever PID reuse brings.
Result<uint64_t> ProcessStartTime(pid_t pid);
// The children of a process (from /proc/PID/task/PID/children); empty when
// it has none or they cannot be listed.
std::vector<pid_t> ProcessChildren(pid_t pid);
// True while the process exists and has not ended (a zombie has ended).
bool ProcessRunning(pid_t pid);
// The processes of the system, as /proc lists them (those this process may
// see); empty when it cannot be read.
std::vector<pid_t> ListProcesses();

// The effective user ID, and the login name that the user database gives it
// ("" when it has none).
uid_t EffectiveUID();
std::string UserName(uid_t uid);

// The path of an executable `name` in a directory of PATH (a name with a
// slash is taken as it is); an error when there is none.
Result<std::string> FindExecutable(const std::string& name);

// The limit on open files (RLIMIT_NOFILE); "unlimited" is UINT64_MAX.
struct OpenFileLimit {
  uint64_t Soft = 0;
  uint64_t Hard = 0;
};
Result<OpenFileLimit> GetOpenFileLimit();
// Sets the soft limit, keeping the hard one; programs started afterwards
// inherit it.
Result<> SetOpenFileSoftLimit(uint64_t soft);

// Ignores SIGXFSZ, so that a write beyond the file-size limit fails with
// EFBIG and is reported like any other write error, instead of ending the
// process with a half-written temporary file left behind. Programs started
// through RunCommand get the default action back.
void IgnoreFileSizeSignal();

// Ignores SIGPIPE, so that a write to a closed pipe (`tesk run cmd | head
// -1`) fails with EPIPE, which console output ignores, instead of ending the
// process half-way through a start or a reset. Programs started through
// RunCommand or SpawnDetached get the default action back.
void IgnoreBrokenPipeSignal();

// Opens the null device on each of descriptors 0, 1 and 2 that is closed,
// so that no file the process opens later becomes its standard input,
// output or error (progress lines written into a lock file). Fails only when
// the null device cannot be opened.
Result<> EnsureStandardDescriptors();

// Writes all of `data` to `fd` with as few writes as the system allows,
// retrying on EINTR. Errors are ignored: console output has nowhere to go.
void WriteFd(int fd, std::string_view data);

// Reads `fd` one byte at a time up to the next line break, the end of input
// or `limit` bytes, whichever comes first, so that nothing after the line is
// consumed (a child or a later read gets the rest) and an endless input
// (/dev/zero) cannot keep it reading. Returns the line without its break; a
// read error ends the line like the end of input.
std::string ReadLine(int fd, size_t limit);

}  // namespace tesk::platform
