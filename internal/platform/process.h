// Starting external programs from an argument vector, never through a shell.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace tesk::platform {

// Where one standard stream of a child goes.
struct Stream {
  enum class Kind { kInherit, kNull, kFd, kCapture };
  Kind Mode = Kind::kInherit;
  int FD = -1;  // for kFd: an open descriptor of the parent, dup'ed into place

  static Stream Inherit() { return {}; }
  static Stream Null() { return {Kind::kNull, -1}; }
  static Stream ToFd(int fd) { return {Kind::kFd, fd}; }
  // Standard output and standard error marked kCapture are collected
  // together into one buffer (ProcessResult::Output).
  static Stream Capture() { return {Kind::kCapture, -1}; }
};

// A Command::FileMask for programs that write the tool's own files (the
// overlay, the serial log, the known-hosts file): others get no access.
inline constexpr mode_t kPrivateFiles = 077;

struct Command {
  std::string Program;            // looked up on the search path
  std::vector<std::string> Args;  // arguments after the program name
  // The child's whole environment as "NAME=value" entries; unset means
  // the parent's environment.
  std::optional<std::vector<std::string>> Env;
  Stream In = Stream::Inherit();
  Stream Out = Stream::Inherit();
  Stream Err = Stream::Inherit();
  // When set, the child runs in its own process group, which is killed with
  // SIGKILL once this much time has passed.
  std::optional<std::chrono::milliseconds> Timeout;
  // The child runs in a process group of its own, so that a terminal's
  // SIGINT or SIGHUP to the foreground group does not reach it.
  bool OwnGroup = false;
  // While RunCommand waits, SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to this process
  // are passed on to the child (to its group when it has one of its own)
  // instead of ending this process; the first one is kept for
  // ReceivedInterrupt().
  bool PassSignals = false;
  // While RunCommand waits, SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to this
  // process end the child instead: it is killed with SIGKILL (its group when
  // it has one of its own), and the signal is kept for ReceivedInterrupt()
  // and ProcessResult::Interrupted. Not with PassSignals.
  bool EndOnInterrupt = false;
  // Descriptors of this process given to the child at the numbers named:
  // {parent fd, child fd}. Child numbers are 3 and up. The child gets no
  // other descriptor beyond its standard three, whatever this process has
  // open.
  std::vector<std::pair<int, int>> FDs;
  // Bits added to this process's file-creation mask for the child (077: the
  // files it creates are its user's alone, whatever mode it asks for).
  std::optional<mode_t> FileMask;

  // A command whose standard input, output and error are all the null
  // device.
  static Command Quiet(std::string program, std::vector<std::string> args) {
    return {.Program = std::move(program),
            .Args = std::move(args),
            .In = Stream::Null(),
            .Out = Stream::Null(),
            .Err = Stream::Null()};
  }
};

struct ProcessResult {
  bool Exited = false;  // ended normally with ExitCode
  int ExitCode = 0;
  int Signal = 0;  // the terminating signal when !exited
  bool TimedOut = false;
  int Interrupted = 0;  // with EndOnInterrupt: the signal that ended the wait
  std::string Output;   // collected stdout/stderr for kCapture streams

  bool Ok() const { return Exited && ExitCode == 0; }
  // "exit status N", or "signal: <description>".
  std::string Describe() const;
};

// Runs the command and waits for it. An error means it could not be started
// (for example the program is not on the search path).
Result<ProcessResult> RunCommand(const Command& cmd);

// A child that runs while SIGINT, SIGTERM, SIGHUP and SIGQUIT are held back
// from this process (from before its start until the value is destroyed):
// Wait returns when the child ends, when one of them arrives (taken, not
// passed on), or at its limit, so that the caller decides what a signal
// does. Capture streams and Timeout are not supported. A child still running
// when the value is destroyed is killed (SIGKILL, to its group when it has
// one of its own) and reaped; signals that arrived meanwhile are taken then,
// not left to end this process.
class Child {
 public:
  static Result<Child> Start(const Command& cmd);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  struct Event {
    std::optional<ProcessResult> Ended;  // set once the child has ended
    // A held signal that arrived (also one pending when the child ended),
    // or 0.
    int Signal = 0;
  };
  // Neither field set: `limit` passed with the child still running.
  Result<Event> Wait(std::chrono::milliseconds limit);
  // Sends `sig` to the child (to its group when it has one of its own);
  // nothing once it has been waited for.
  void Kill(int sig) const;

 private:
  Child(std::string program, pid_t pid, bool grouped, const sigset_t& old);
  std::string program_;
  pid_t pid_ = -1;  // -1 once reaped, or moved from
  bool grouped_ = false;
  bool restore_ = true;
  sigset_t old_{};
};

// Starts the command in a session of its own and returns at once with its
// PID: the child may outlive the invocation. Capture streams are not
// supported; give it null ones so it holds none of the tool's files open.
Result<pid_t> SpawnDetached(const Command& cmd);
// Whether the child `pid` has ended (it is reaped then); also true when it
// is not, or no longer, a child of this process.
bool ChildEnded(pid_t pid);

// Runs the command; a non-zero exit or a signal becomes an error whose text is
// ProcessResult::Describe(). On success returns the collected output.
Result<std::string> RunCommandChecked(const Command& cmd);

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT back while it lives: they stay pending
// instead of ending the process, so that a step that must not be cut short
// can finish or undo itself. When the hold ends, a signal still pending takes
// its usual effect; one taken by Received() does not. Holds may nest. A
// signal the process ignores stays ignored.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

  // Takes any pending SIGINT, SIGTERM, SIGHUP or SIGQUIT and returns the first such
  // signal received since the outermost hold began (also one that a
  // RunCommand with PassSignals passed on), or 0.
  int Received();

 private:
  sigset_t old_;
};

// The first SIGINT, SIGTERM, SIGHUP or SIGQUIT taken by an InterruptHold or passed on
// by RunCommand, or 0 when none was.
int ReceivedInterrupt();

// The lower-case description of a signal ("interrupt", "terminated").
std::string SignalText(int sig);

// The current environment with NAME set to value, replacing any entry of
// that name.
std::vector<std::string> EnvironWith(const std::string& name, const std::string& value);
// The current environment without any entry named NAME.
std::vector<std::string> EnvironWithout(const std::string& name);

}  // namespace tesk::platform
