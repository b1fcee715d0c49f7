// The ssh invocations that reach the guest. A password travels in the
// SSHPASS environment entry of sshpass only, never in an argument; a key
// login runs ssh with the user's key file and no password at all.
#include "internal/vm/ssh.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/config/paths.h"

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
std::vector<std::string> commonArgs(const GuestLogin& login) {
  std::vector<std::string> args;
  if (!login.UsesKey()) args = {"-e", "ssh"};
  args.insert(args.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o",
                           knownHostsOption(config::KnownHostsFile)});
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

std::string controlPathOption() { return pathOption("ControlPath", config::SSHControlSocket); }

// The login program with no descriptor of the tool.
platform::Command quietLogin(std::vector<std::string> args, const GuestLogin& login) {
  platform::Command cmd = platform::Command::Quiet(loginProgram(login), std::move(args));
  cmd.env = loginEnv(login);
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
  return {.program = loginProgram(login),
          .args = std::move(args),
          .env = loginEnv(login),
          .in = platform::Stream::Inherit(),
          .out = platform::Stream::Inherit(),
          .err = platform::Stream::Inherit()};
}

}  // namespace

platform::Command guestProbeCommand(int64_t port, const GuestLogin& login,
                                    const std::string& remoteCmd) {
  std::vector<std::string> args = commonArgs(login);
  args.insert(args.end(), {"-o", "ConnectTimeout=1", "-p", std::to_string(port), "root@localhost",
                           remoteCmd});
  return quietLogin(std::move(args), login);
}

platform::Command guestSSHCommand(SSHForm form, int64_t port, const GuestLogin& login,
                                  bool terminal, const std::string& remoteCmd) {
  if (form == SSHForm::kProbe) return guestProbeCommand(port, login, "exit 0");

  std::vector<std::string> args = commonArgs(login);
  args.insert(args.end(), {"-o", "LogLevel=ERROR"});
  return sessionCommand(std::move(args), port, login, terminal, remoteCmd);
}

platform::Command guestMasterCommand(int64_t port, const GuestLogin& login) {
  std::vector<std::string> args = commonArgs(login);
  // -N: the master runs no command itself; it stays in the foreground (no
  // ControlPersist, no -f), so that sshpass (for a password) stays with it.
  args.insert(args.end(),
              {"-o", "LogLevel=ERROR", "-o", "ConnectTimeout=5", "-o", "ControlMaster=yes", "-o",
               controlPathOption(), "-N", "-p", std::to_string(port), "root@localhost"});
  // The master outlives this invocation: holding the tool's terminal or an
  // output pipe open would keep `tesk run cmd | cat` from ever ending.
  return quietLogin(std::move(args), login);
}

platform::Command guestMuxCommand(int64_t port, const GuestLogin& login, bool terminal,
                                  const std::string& remoteCmd) {
  // With the login's own credentials still: should the master refuse the
  // session (the guest's sshd limits sessions per connection) or be gone
  // after all, ssh logs in on a connection of its own.
  std::vector<std::string> args = commonArgs(login);
  args.insert(args.end(),
              {"-o", "LogLevel=ERROR", "-o", "ControlMaster=no", "-o", controlPathOption()});
  return sessionCommand(std::move(args), port, login, terminal, remoteCmd);
}

platform::Command masterExitCommand() {
  return platform::Command::Quiet("ssh",
                                  {"-o", controlPathOption(), "-O", "exit", "root@localhost"});
}

platform::Result<> CheckRemoteCommand(const std::string& remoteCmd) {
  if (remoteCmd.size() <= kMaxArgumentBytes) return {};
  return platform::Fail(fmt::format(
      "command too long: the command line for the guest is {} bytes, and Linux limits one "
      "program argument to {} bytes (MAX_ARG_STRLEN)",
      remoteCmd.size(), kMaxArgumentBytes));
}

}  // namespace tesk::vm
