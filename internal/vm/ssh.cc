// The sshpass/ssh invocations that reach the guest. The password travels in
// the SSHPASS environment entry only, never in an argument.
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

std::vector<std::string> commonArgs() {
  return {"-e", "ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
          knownHostsOption(config::KnownHostsFile)};
}

std::string controlPathOption() { return pathOption("ControlPath", config::SSHControlSocket); }

// sshpass with the password in its environment and no descriptor of the tool.
platform::Command quietSSHPass(std::vector<std::string> args, const std::string& password) {
  platform::Command cmd = platform::Command::Quiet("sshpass", std::move(args));
  cmd.env = platform::EnvironWith("SSHPASS", password);
  return cmd;
}

// A session on the user's behalf: the destination and the command line go
// after the options, and the tool's own descriptors are handed over as they
// are.
platform::Command sessionCommand(std::vector<std::string> args, int64_t port,
                                 const std::string& password, bool terminal,
                                 const std::string& remoteCmd) {
  if (terminal) args.push_back("-t");
  args.insert(args.end(), {"-p", std::to_string(port), "root@localhost"});
  if (!remoteCmd.empty()) args.push_back(remoteCmd);
  return {.program = "sshpass",
          .args = std::move(args),
          .env = platform::EnvironWith("SSHPASS", password),
          .in = platform::Stream::Inherit(),
          .out = platform::Stream::Inherit(),
          .err = platform::Stream::Inherit()};
}

}  // namespace

platform::Command guestProbeCommand(int64_t port, const std::string& password,
                                    const std::string& remoteCmd) {
  std::vector<std::string> args = commonArgs();
  args.insert(args.end(), {"-o", "ConnectTimeout=1", "-p", std::to_string(port), "root@localhost",
                           remoteCmd});
  return quietSSHPass(std::move(args), password);
}

platform::Command guestSSHCommand(SSHForm form, int64_t port, const std::string& password,
                                  bool terminal, const std::string& remoteCmd) {
  if (form == SSHForm::kProbe) return guestProbeCommand(port, password, "exit 0");

  std::vector<std::string> args = commonArgs();
  args.insert(args.end(), {"-o", "LogLevel=ERROR"});
  return sessionCommand(std::move(args), port, password, terminal, remoteCmd);
}

platform::Command guestMasterCommand(int64_t port, const std::string& password) {
  std::vector<std::string> args = commonArgs();
  // -N: the master runs no command itself; it stays in the foreground (no
  // ControlPersist, no -f), so that sshpass and its terminal stay with it.
  args.insert(args.end(),
              {"-o", "LogLevel=ERROR", "-o", "ConnectTimeout=5", "-o", "ControlMaster=yes", "-o",
               controlPathOption(), "-N", "-p", std::to_string(port), "root@localhost"});
  // The master outlives this invocation: holding the tool's terminal or an
  // output pipe open would keep `tesk run cmd | cat` from ever ending.
  return quietSSHPass(std::move(args), password);
}

platform::Command guestMuxCommand(int64_t port, const std::string& password, bool terminal,
                                  const std::string& remoteCmd) {
  // Through sshpass still: should the master refuse the session (the
  // guest's sshd limits sessions per connection) or be gone after all, ssh
  // logs in on a connection of its own, and sshpass answers the password.
  std::vector<std::string> args = commonArgs();
  args.insert(args.end(),
              {"-o", "LogLevel=ERROR", "-o", "ControlMaster=no", "-o", controlPathOption()});
  return sessionCommand(std::move(args), port, password, terminal, remoteCmd);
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
