// The single builder of ssh invocations into the guest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace tesk::vm {

enum class SSHForm { kProbe, kInteractive };

// The remote command travels as one program argument, to sshpass and ssh
// here and to the shell that the guest's sshd starts. Linux refuses one of
// MAX_ARG_STRLEN (32 pages: 131072 bytes) or more, its terminating NUL
// counted, so at most this many bytes.
inline constexpr size_t kMaxArgumentBytes = 131071;
// Fails, naming the limit and the length, when `remoteCmd` cannot be passed.
platform::Result<> CheckRemoteCommand(const std::string& remoteCmd);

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
