// The single builder of ssh invocations into the guest.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/process.h"

namespace tesk::vm {

enum class SSHForm { kProbe, kInteractive };

// A prepared sshpass/ssh command: the password travels in SSHPASS only.
platform::Command guestSSHCommand(SSHForm form, int64_t port, const std::string& password,
                                  bool terminal, const std::string& remoteCmd);

// The probe's invocation (silent, connect timeout, null streams) with another
// remote command; guestSSHCommand(kProbe, ...) is this with "exit 0".
platform::Command guestProbeCommand(int64_t port, const std::string& password,
                                    const std::string& remoteCmd);

// The shared connection (vm.ssh_multiplex). The master: authenticated
// through sshpass like every login, it puts its socket at SSHControlSocket,
// goes to the background and has the null device for every stream.
platform::Command guestMasterCommand(int64_t port, const std::string& password);
// An interactive login through the master: plain ssh, no password; the
// terminal rule and the remote command are those of guestSSHCommand.
platform::Command guestMuxCommand(int64_t port, bool terminal, const std::string& remoteCmd);
// Tells the master to end (ssh -O exit), with null streams.
platform::Command masterExitCommand();

}  // namespace tesk::vm
