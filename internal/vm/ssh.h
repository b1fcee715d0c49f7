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

}  // namespace tesk::vm
