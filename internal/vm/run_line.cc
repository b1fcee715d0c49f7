#include "internal/vm/run_line.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/strings.h"

namespace tesk::vm {
namespace {

// The mount tag as one word of the guest's shell: a tag as the registry makes
// it ("ws_" and hex digits) stands as it is; any other is single-quoted.
std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
  return plain ? word : platform::ShellQuote(word);
}

// The line for the share's own directory.
std::string shareLine(const workspace::Workspace& ws, const std::vector<std::string>& args,
                      ShareKind kind) {
  const std::string dir = platform::ShellQuote(ws.GuestPath);
  // A virtiofs workspace is mounted afresh by each run: the guest then holds
  // nothing cached from before, and a file changed on the host since is read
  // whole and current. A mount still in use (a command of another run is in
  // the directory) stays, and so does its cache; a tag can be mounted any
  // number of times, so a mount point is never mounted over. The remount and
  // the cd happen under a lock of the guest's, per share: another run's
  // umount can then never land between this one's mount and its cd, and once
  // the shell is in the directory the mount is busy and stays. The lock is
  // let go before the command runs. A share added while the VM runs appears
  // in the guest a moment after it was added: the mount is tried for up to
  // ten seconds. Without its mount the command does not run at all.
  if (kind == ShareKind::kVirtiofs) {
    const std::string tag = shellWord(ws.MountTag);
    return fmt::format(
        "mkdir -p {0} && exec 9>>/run/tesk-{1}.lock && flock 9 && {{ umount {0} 2>/dev/null; "
        "mountpoint -q {0} || {{ n=0; until mount -t virtiofs {1} {0} 2>/dev/null; do "
        "n=$((n+1)); [ $n -lt 100 ] || break; sleep 0.1; done; }}; }} && mountpoint -q {0} && "
        "cd {0} && exec 9>&- || {{ echo tesk: share {1} is not mounted at {0} >&2; exit 125; }}; "
        "{2}",
        dir, tag, JoinArgs(args));
  }
  // The 9p mount's errors are silenced and do not end the line: a share that
  // is already mounted there (every run after the first in a boot) makes
  // mount fail, and the command runs all the same.
  return fmt::format(
      "mkdir -p {0} && mount -t 9p {1} {0} -o trans=virtio,version=9p2000.L,msize=104857600 "
      "2>/dev/null || true && cd {0} && {2}",
      dir, shellWord(ws.MountTag), JoinArgs(args));
}

}  // namespace

// One blank between neighbours, empty arguments included.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

// The share is mounted by the workspace's MountTag, the tag it was shared
// with (see RunningVMHasShare). Both it and the GuestPath come from the
// registry file, which any text can be written into: each stays one quoted
// word of the root shell's line.
std::string RemoteCommandLine(const workspace::Workspace& ws, const std::vector<std::string>& args,
                              ShareKind kind, std::string_view below) {
  if (below.empty()) return shareLine(ws, args, kind);
  // A directory below the share's top is entered once the share's own
  // directory is.
  std::vector<std::string> inside = {"cd", platform::ShellQuote(below), "&&"};
  inside.insert(inside.end(), args.begin(), args.end());
  return shareLine(ws, inside, kind);
}

}  // namespace tesk::vm
