// The ssh invocations that reach the guest. A password travels in the
// SSHPASS environment entry of sshpass only, never in an argument; a key
// login runs ssh with the user's key file and no password at all.
#include "internal/vm/ssh.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/platform/strings.h"

namespace tesk::vm {
namespace {

// ssh splits option values into words (honouring quotes and backslash
// escapes) and expands %-tokens in known-hosts and control paths. A plain
// path is passed as it is; one that would be split or expanded is escaped,
// and quoted where needed, so that ssh reads the whole path as one file.
std::string pathOption(const char* name, const std::string& path) {
  std::string escaped;
  bool quote = false;
  for (char c : path) {
    switch (c) {
      case '%':
        escaped += "%%";
        break;
      case '"':
      case '\\':
        escaped += '\\';
        escaped += c;
        quote = true;
        break;
      case ' ':
      case '\t':
      case '\'':
        escaped += c;
        quote = true;
        break;
      default:
        escaped += c;
    }
  }
  if (quote) escaped = '"' + escaped + '"';
  return std::string(name) + "=" + escaped;
}

std::string knownHostsOption(const std::string& path) {
  return pathOption("UserKnownHostsFile", path);
}

// The program and the options every login starts with. The key login
// authenticates with the one key file only (IdentityFile rather than -i:
// ssh tests an -i path for existence before it expands its %-tokens, so no
// spelling of a path with a "%" would do): no agent's or default keys, no
// password or keyboard prompt (nothing could answer one), and it never asks
// anything (BatchMode).
std::vector<std::string> commonArgs(const config::Paths& paths, const GuestLogin& login) {
  std::vector<std::string> args;
  if (!login.UsesKey()) args = {"-e", "ssh"};
  args.insert(args.end(), {"-o", "StrictHostKeyChecking=" + HostKeyPolicy(login), "-o",
                           knownHostsOption(paths.KnownHostsFile)});
  if (login.UsesKey()) {
    args.insert(args.end(),
                {"-o", pathOption("IdentityFile", login.KeyFile), "-o", "IdentitiesOnly=yes", "-o",
                 "BatchMode=yes", "-o", "PreferredAuthentications=publickey"});
  }
  return args;
}

const char* loginProgram(const GuestLogin& login) { return login.UsesKey() ? "ssh" : "sshpass"; }

// The environment of a login: with a password, SSHPASS holds it (replacing
// one the tool inherited); with a key no password travels at all, an
// inherited SSHPASS included.
std::vector<std::string> loginEnv(const GuestLogin& login) {
  if (login.UsesKey()) return platform::EnvironWithout("SSHPASS");
  return platform::EnvironWith("SSHPASS", login.Password);
}

std::string controlPathOption(const config::Paths& paths) {
  return pathOption("ControlPath", paths.SSHControlSocket);
}

// A login's log level. ssh reports a connection that ends during the key
// exchange or the authentication only at INFO ("Connection closed by HOST
// port N"), and says that the login was authenticated only at VERBOSE
// ("Authenticated to ..."); tesk needs both to tell a login that ran no
// command from a command that exited with 255. With a log file they go
// there, not to the user. With a terminal those levels would also print
// "Connection to HOST closed." at the end of every session, on the user's
// standard error.
std::string loginLogLevel(bool terminal, const std::string& logFile) {
  return !logFile.empty() && !terminal ? "LogLevel=VERBOSE" : "LogLevel=ERROR";
}

constexpr std::string_view kAuthenticated = "Authenticated to ";

// The signal's login connects within this, or gives up.
constexpr int kSignalConnectTimeoutSeconds = 10;
constexpr size_t kRunIDDigits = 16;

// The name the guest's kill takes (kill -s NAME).
std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "INT";
    case SIGTERM:
      return "TERM";
    case SIGHUP:
      return "HUP";
    case SIGQUIT:
      return "QUIT";
    case SIGKILL:
      return "KILL";
  }
  return std::to_string(sig);
}

// The bounds of a user's login (ssh.h), and the log file when there is one.
void addLoginBounds(std::vector<std::string>& args, const std::string& logFile) {
  args.insert(args.end(),
              {"-o", "ConnectTimeout=" + std::to_string(kLoginConnectTimeoutSeconds), "-o",
               "ServerAliveInterval=" + std::to_string(kServerAliveIntervalSeconds), "-o",
               "ServerAliveCountMax=" + std::to_string(kServerAliveCountMax)});
  if (!logFile.empty()) args.insert(args.end(), {"-E", logFile});
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : platform::SplitLines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// "Connection closed by HOST port N" and "Connection reset by HOST port N":
// what ssh says when the server ends the connection during the key exchange
// or the authentication. Once a session runs, a closed connection reads
// "Connection to HOST closed by remote host." instead.
bool closedDuringSetUp(std::string_view line) {
  for (std::string_view head : {"Connection closed by ", "Connection reset by "}) {
    if (!line.starts_with(head)) continue;
    std::string_view rest = line.substr(head.size());
    size_t port = rest.rfind(" port ");
    if (port == std::string_view::npos || port == 0) return false;
    std::string_view digits = rest.substr(port + 6);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

// The login program with no descriptor of the tool.
platform::Command quietLogin(std::vector<std::string> args, const GuestLogin& login) {
  platform::Command cmd = platform::Command::Quiet(loginProgram(login), std::move(args));
  cmd.Env = loginEnv(login);
  cmd.FileMask = platform::kPrivateFiles;
  return cmd;
}

// A session on the user's behalf: the destination and the command line go
// after the options, and the tool's own descriptors are handed over as they
// are.
platform::Command sessionCommand(std::vector<std::string> args, int64_t port,
                                 const GuestLogin& login, bool terminal,
                                 const std::string& remoteCmd) {
  if (terminal) args.push_back("-t");
  args.insert(args.end(), {"-p", std::to_string(port), "root@localhost"});
  if (!remoteCmd.empty()) args.push_back(remoteCmd);
  return {.Program = loginProgram(login),
          .Args = std::move(args),
          .Env = loginEnv(login),
          .In = platform::Stream::Inherit(),
          .Out = platform::Stream::Inherit(),
          .Err = platform::Stream::Inherit(),
          .FileMask = platform::kPrivateFiles};
}

}  // namespace

std::string HostKeyPolicy(const GuestLogin& login) {
  return login.UsesKey() ? "yes" : "accept-new";
}

platform::Result<std::string> KnownHostsLine(int64_t port, std::string_view publicKey) {
  std::string_view text = publicKey;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find_first_of(" \t", at), text.size());
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const auto printable = [](std::string_view f) {
    return std::all_of(f.begin(), f.end(), [](char c) { return c > ' ' && c < 0x7f; });
  };
  if (fields.size() < 2 || !printable(fields[0]) || !printable(fields[1])) {
    return platform::Fail("not an SSH public key: it must be one line holding a type and a key");
  }
  // ssh names a host at a port other than 22 "[host]:port".
  const std::string host = port == 22 ? "localhost" : fmt::format("[localhost]:{}", port);
  return fmt::format("{} {} {}\n", host, fields[0], fields[1]);
}

bool HostKeyRefused(std::string_view output) {
  return output.find("Host key verification failed.") != std::string_view::npos;
}

platform::Command GuestProbeCommand(const config::Paths& paths, int64_t port,
                                    const GuestLogin& login, const std::string& remoteCmd) {
  std::vector<std::string> args = commonArgs(paths, login);
  args.insert(args.end(),
              {"-o", "ConnectTimeout=1", "-p", std::to_string(port), "root@localhost", remoteCmd});
  return quietLogin(std::move(args), login);
}

platform::Command guestSSHCommand(const config::Paths& paths, SSHForm form, int64_t port,
                                  const GuestLogin& login, bool terminal,
                                  const std::string& remoteCmd, const std::string& logFile) {
  if (form == SSHForm::kProbe) return GuestProbeCommand(paths, port, login, "exit 0");

  std::vector<std::string> args = commonArgs(paths, login);
  args.insert(args.end(), {"-o", loginLogLevel(terminal, logFile)});
  addLoginBounds(args, logFile);
  return sessionCommand(std::move(args), port, login, terminal, remoteCmd);
}

platform::Command GuestMasterCommand(const config::Paths& paths, int64_t port,
                                     const GuestLogin& login) {
  std::vector<std::string> args = commonArgs(paths, login);
  // -N: the master runs no command itself; it stays in the foreground (no
  // ControlPersist, no -f), so that sshpass (for a password) stays with it.
  // Its own keep-alive probes end a master whose guest stopped answering,
  // and with it the sessions that wait on it.
  args.insert(args.end(), {"-o", "LogLevel=ERROR", "-o", "ConnectTimeout=5", "-o",
                           "ServerAliveInterval=" + std::to_string(kServerAliveIntervalSeconds),
                           "-o", "ServerAliveCountMax=" + std::to_string(kServerAliveCountMax),
                           "-o", "ControlMaster=yes", "-o", controlPathOption(paths), "-N", "-p",
                           std::to_string(port), "root@localhost"});
  // The master outlives this invocation: holding the tool's terminal or an
  // output pipe open would keep `tesk run cmd | cat` from ever ending.
  return quietLogin(std::move(args), login);
}

bool IsMasterCommandLine(const config::Paths& paths, const std::vector<std::string>& args) {
  auto has = [&args](const std::string& arg) { return std::ranges::find(args, arg) != args.end(); };
  return has("ControlMaster=yes") && has(controlPathOption(paths));
}

platform::Command GuestMuxCommand(const config::Paths& paths, int64_t port, const GuestLogin& login,
                                  bool terminal, const std::string& remoteCmd,
                                  const std::string& logFile) {
  // With the login's own credentials still: should the master refuse the
  // session (the guest's sshd limits sessions per connection) or be gone
  // after all, ssh logs in on a connection of its own.
  std::vector<std::string> args = commonArgs(paths, login);
  args.insert(args.end(), {"-o", loginLogLevel(terminal, logFile), "-o", "ControlMaster=no", "-o",
                           controlPathOption(paths)});
  addLoginBounds(args, logFile);
  return sessionCommand(std::move(args), port, login, terminal, remoteCmd);
}

platform::Command GuestSignalCommand(const config::Paths& paths, int64_t port,
                                     const GuestLogin& login, bool viaMaster,
                                     const std::string& remoteCmd) {
  std::vector<std::string> args = commonArgs(paths, login);
  args.insert(args.end(),
              {"-o", "ConnectTimeout=" + std::to_string(kSignalConnectTimeoutSeconds), "-o",
               "ServerAliveInterval=" + std::to_string(kServerAliveIntervalSeconds)});
  if (viaMaster)
    args.insert(args.end(), {"-o", "ControlMaster=no", "-o", controlPathOption(paths)});
  args.insert(args.end(), {"-T", "-p", std::to_string(port), "root@localhost", remoteCmd});
  return quietLogin(std::move(args), login);
}

platform::Command MasterExitCommand(const config::Paths& paths) {
  platform::Command cmd = platform::Command::Quiet(
      "ssh", {"-o", controlPathOption(paths), "-O", "exit", "root@localhost"});
  cmd.FileMask = platform::kPrivateFiles;
  return cmd;
}

bool ClosedBeforeAuthentication(std::string_view log) {
  bool closed = false;
  for (std::string_view line : lines(log)) {
    if (line.starts_with(kAuthenticated)) return false;
    // A connection that broke: closed, reset, or data that is not this
    // connection's (seen with QEMU's user network under many connections).
    closed = closed || line.starts_with("kex_exchange_identification: ") ||
             closedDuringSetUp(line) ||
             line.find("message authentication code incorrect") != std::string_view::npos ||
             line.starts_with("Bad packet length ");
  }
  return closed;
}

std::string NoAnswerLine(std::string_view log) {
  for (std::string_view line : lines(log)) {
    if (line.find("timed out") != std::string_view::npos ||
        line.find("not responding") != std::string_view::npos) {
      return std::string(line);
    }
  }
  return "";
}

std::string LogForUser(std::string_view log) {
  std::string out;
  for (std::string_view line : lines(log)) {
    // The master could not give a session, or was not there after all:
    // ssh goes on with a login of its own, which is the user's login.
    if (line.starts_with("mux_client_") || line.starts_with("Master refused session request") ||
        line.starts_with("Control socket connect(")) {
      continue;
    }
    // Notes that the INFO and VERBOSE levels add and the user never saw.
    if (line.starts_with("Warning: Permanently added ") || line.starts_with(kAuthenticated) ||
        line.starts_with("Transferred: ") || line.starts_with("Bytes per second: ") ||
        line.starts_with("Killed by signal ")) {
      continue;
    }
    out += line;
    out += '\n';
  }
  return out;
}

platform::Result<> CheckRemoteCommand(const std::string& remoteCmd) {
  const size_t size = GuardedCommand(remoteCmd, std::string(kRunIDDigits, '0')).size();
  if (size <= kMaxArgumentBytes) return {};
  return platform::Fail(fmt::format(
      "command too long: the command line for the guest is {} bytes, and Linux limits one "
      "program argument to {} bytes (MAX_ARG_STRLEN)",
      size, kMaxArgumentBytes));
}

std::string NewRunID() {
  std::random_device random;
  const uint64_t value = (uint64_t{random()} << 32) | random();
  return fmt::format("{:016x}", value);
}

// No variable of the guard is seen by the command: the subshell's only
// variable is set on the way out, and the guard's after the subshell. The
// command text stands on lines of its own, so that a comment at its end
// does not swallow the closing parenthesis.
std::string GuardedCommand(const std::string& remoteCmd, const std::string& id,
                           std::string_view dir) {
  const std::string file = fmt::format("{}/tesk-run-{}", dir, id);
  return fmt::format(
      "trap : INT TERM HUP QUIT; echo $$ >{0}.pid 2>/dev/null; (\n"
      "if [ -e {0}.sig ]; then read n <{0}.sig; exit $((128 + n)); fi\n"
      "{1}\n"
      "); s=$?; rm -f {0}.pid {0}.sig; exit $s",
      file, remoteCmd);
}

std::string SignalGuestCommand(const std::string& id, int sig, int graceTenths,
                               std::string_view dir) {
  const std::string file = fmt::format("{}/tesk-run-{}", dir, id);
  return fmt::format(
      "echo {1} >{0}.sig; if read p <{0}.pid 2>/dev/null; then kill -s {2} -- -$p 2>/dev/null; "
      "i=0; while kill -s 0 -- -$p 2>/dev/null; do if [ $i -ge {3} ]; then kill -s KILL -- -$p; "
      "break; fi; sleep 0.1; i=$((i + 1)); done; fi; exit 0",
      file, sig, signalName(sig), graceTenths);
}

}  // namespace tesk::vm
