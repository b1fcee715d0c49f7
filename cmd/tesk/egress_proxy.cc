// The hidden egress-proxy command: QEMU's guestfwd runs it once per guest
// connection to the proxy address, with the connection as standard input,
// output and error.
#include <fcntl.h>
#include <unistd.h>

#include "cmd/tesk/handlers.h"
#include "internal/egress/proxy.h"

namespace tesk::cmd {

int HandleEgressProxy(const config::Paths&, cli::Command&, const std::vector<std::string>& args) {
  // Standard error is the guest's connection too: nothing may reach it
  // besides the HTTP answer.
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  if (args.size() != 1) return 0;
  egress::RunProxy(args[0], STDIN_FILENO, STDOUT_FILENO);
  return 0;
}

}  // namespace tesk::cmd
