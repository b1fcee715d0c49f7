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
// through sshpass like every login, it puts its socket at SSHControlSocket
// and runs until told to exit; every stream is the null device.
platform::Command guestMasterCommand(int64_t port, const std::string& password);
// An interactive login through the master; the terminal rule, the remote
// command and the streams are those of guestSSHCommand. The password is
// only used when ssh cannot have a session from the master.
platform::Command guestMuxCommand(int64_t port, const std::string& password, bool terminal,
                                  const std::string& remoteCmd);
// Tells the master to end (ssh -O exit), with null streams.
platform::Command masterExitCommand();

}  // namespace tesk::vm
