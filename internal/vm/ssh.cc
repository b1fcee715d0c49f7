#include "internal/vm/ssh.h"

namespace tesk::vm {

platform::Command guestSSHCommand(SSHForm, int64_t, const std::string&, bool, const std::string&) {
  return {};
}

}  // namespace tesk::vm
