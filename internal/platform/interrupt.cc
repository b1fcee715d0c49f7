/*
 * Collects interrupt signals synchronously instead of in handlers. An InterruptHold blocks them,
 * Received takes the pending ones off the queue, and NoteInterrupt keeps the first in g_received,
 * which never returns to 0 and outlives the hold.
 */
#include "internal/platform/interrupt.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/platform/process.h"

namespace tesk::platform {
namespace {

// The first SIGINT, SIGTERM, SIGHUP or SIGQUIT that a hold took or
// RunCommand passed on. One thread of control: no other access.
int g_received = 0;

}  // namespace

void NoteInterrupt(int sig) {
  if (g_received == 0) g_received = sig;
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

bool IsInterrupt(int sig) {
  return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT;
}

std::string SignalText(int sig) {
  const char* text = strsignal(sig);
  std::string s = text != nullptr ? text : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

InterruptHold::InterruptHold() {
  sigset_t set = InterruptSet();
  ::sigprocmask(SIG_BLOCK, &set, &old_);
}

// A signal still pending here is delivered as soon as the old mask allows it; those Received has
// taken are not.
InterruptHold::~InterruptHold() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

int InterruptHold::Received() {
  sigset_t set = InterruptSet();
  const struct timespec now = {0, 0};
  for (;;) {
    // The zero timeout makes this a poll: it fails with EAGAIN once nothing is pending, which ends
    // the loop.
    int sig = ::sigtimedwait(&set, nullptr, &now);
    if (sig > 0) {
      NoteInterrupt(sig);
    } else if (errno != EINTR) {
      break;
    }
  }
  return g_received;
}

int ReceivedInterrupt() { return g_received; }

}  // namespace tesk::platform
