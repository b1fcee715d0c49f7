// The sshpass/ssh invocations that reach the guest. The password travels in
// the SSHPASS environment entry only, never in an argument.
#include "internal/vm/ssh.h"

#include <string>
#include <vector>

#include "internal/config/paths.h"

namespace tesk::vm {
namespace {

// ssh splits option values into words (honouring quotes and backslash
// escapes) and expands %-tokens in known-hosts paths. A plain path is passed
// as it is; one that would be split or expanded is escaped, and quoted where
// needed, so that ssh reads the whole path as one file.
std::string knownHostsOption(const std::string& path) {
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
  return "UserKnownHostsFile=" + escaped;
}

std::vector<std::string> commonArgs() {
  return {"-e", "ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
          knownHostsOption(config::KnownHostsFile)};
}

}  // namespace

platform::Command guestProbeCommand(int64_t port, const std::string& password,
                                    const std::string& remoteCmd) {
  std::vector<std::string> args = commonArgs();
  args.insert(args.end(), {"-o", "ConnectTimeout=1", "-p", std::to_string(port), "root@localhost",
                           remoteCmd});
  return {.program = "sshpass",
          .args = std::move(args),
          .env = platform::EnvironWith("SSHPASS", password),
          .in = platform::Stream::Null(),
          .out = platform::Stream::Null(),
          .err = platform::Stream::Null()};
}

platform::Command guestSSHCommand(SSHForm form, int64_t port, const std::string& password,
                                  bool terminal, const std::string& remoteCmd) {
  if (form == SSHForm::kProbe) return guestProbeCommand(port, password, "exit 0");

  std::vector<std::string> args = commonArgs();
  args.insert(args.end(), {"-o", "LogLevel=ERROR"});
  if (terminal) args.push_back("-t");
  args.insert(args.end(), {"-p", std::to_string(port), "root@localhost"});
  if (!remoteCmd.empty()) args.push_back(remoteCmd);
  // The tool's own descriptors are handed over as they are.
  return {.program = "sshpass",
          .args = std::move(args),
          .env = platform::EnvironWith("SSHPASS", password),
          .in = platform::Stream::Inherit(),
          .out = platform::Stream::Inherit(),
          .err = platform::Stream::Inherit()};
}

}  // namespace tesk::vm
