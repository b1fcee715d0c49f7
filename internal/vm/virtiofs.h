// virtiofs shares (vm.share = "virtiofs"): one virtiofsd per shared
// directory, started before QEMU and recorded in VirtiofsdFile so that every
// way the VM ends also ends them. A normal user's daemons run in a user
// namespace with the user's subordinate ids mapped, where the daemon is root.
// Every daemon runs under the share guard (internal/platform/share_guard.h):
// the guest cannot make set-id files, devices or files of other owners on
// the host through it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"
#include "internal/vm/qemu_args.h"
#include "internal/workspace/registry.h"

namespace tesk::vm {

// Cache modes of the daemons. The caches are written only by the guest, so
// the guest may keep their data and attributes as long as it likes
// ("always"). Workspaces are also changed on the host while a command in
// the guest reads them (a watcher, a dev server): "none" caches neither
// data nor attributes and reads every file with the host's own read, so a
// read returns the host file's bytes as they are, never new bytes cut to a
// size the guest remembered (what "auto" can give within its second of
// attribute caching). A timeout of 0 with "auto" still reads the size and
// the data in two requests.
inline constexpr std::string_view kCacheShareMode = "always";
inline constexpr std::string_view kWorkspaceMode = "none";

// What a boot with virtiofs needs, found on this host.
struct VirtiofsSetup {
  std::string Program;         // virtiofsd
  std::string Guard;           // tesk-share-guard, which executes it
  bool UserNamespace = false;  // through unshare, as a normal user
  uint64_t FileLimit = 0;      // the daemons' limit on open files
};

// Finds virtiofsd, the share guard installed with tesk and, for a normal
// user, what the user namespace needs. The error says what is missing and
// how to get it.
platform::Result<VirtiofsSetup> FindVirtiofs(const config::VMConfig& vm);

// Whether a boot with vm.share = "virtiofs" gets virtiofs shares on this
// host: FindVirtiofs, and a directory for the daemons' sockets. The error
// says what is missing (the reason of start's warning when it boots with
// 9p instead).
platform::Result<VirtiofsSetup> VirtiofsAvailable(const config::Paths& paths,
                                                  const config::VMConfig& vm);

// Starts one daemon per mount, listening on the mount's Socket (created
// here), and records them all. On failure none is left. The ends of
// daemons, here and in EndDaemons, are timed by `clock`.
platform::Result<> StartDaemons(const config::Paths& paths, const VirtiofsSetup& setup,
                                const std::vector<Mount>& mounts,
                                platform::Clock& clock = platform::RealClock());
// Starts one more daemon, for `m` (on its Socket), beside those recorded,
// and adds it to the record: a share added while the VM runs. On failure
// none is left.
platform::Result<> AddDaemon(const config::Paths& paths, const VirtiofsSetup& setup, const Mount& m,
                             platform::Clock& clock = platform::RealClock());
// Ends the recorded daemon of share `tag` and drops it from the record; the
// others stay.
void EndDaemon(const config::Paths& paths, const std::string& tag,
               platform::Clock& clock = platform::RealClock());
// Ends every recorded daemon that still runs (SIGTERM, then SIGKILL a second
// later) and removes the record. Does nothing without a record.
void EndDaemons(const config::Paths& paths, platform::Clock& clock = platform::RealClock());
// Whether the running VM's boot recorded virtiofs daemons.
bool HaveDaemonRecord(const config::Paths& paths);
// The tags of the recorded shares whose daemon no longer runs.
std::vector<std::string> GoneDaemons(const config::Paths& paths);
// The error of a workspace whose virtiofs daemon has ended, for the command
// that needs it.
std::string GoneShareMessage(const std::string& tag, const std::string& hostPath);
// The warning for a share whose virtiofs daemon has ended, naming its
// directory where the registry or the guest's caches tell it.
std::string GoneDaemonText(const config::Paths& paths, const std::string& tag,
                           const workspace::Registry& reg);

// Internal steps, exposed for tests.
// The daemon's command for one share; it gets its listening socket at fd 3.
platform::Command DaemonCommand(const config::Paths& paths, const VirtiofsSetup& setup,
                                const Mount& m);
// The share guard of the tesk at `exe`: in <prefix>/libexec/tesk when tesk
// is <prefix>/bin/tesk, else beside it (a build tree).
platform::Result<std::string> FindShareGuard(const std::string& exe);
// `value` as one item of a FUSE option list (commas and backslashes escaped).
std::string FuseOptionValue(std::string_view value);
// Whether a subordinate-id file (/etc/subuid's format) grants the user with
// `name` and `uid` a range.
bool HasSubordinateRange(std::string_view file, std::string_view name, uid_t uid);
// What a normal user's daemons need: newuidmap and newgidmap, unshare,
// ranges in the two subordinate-id files, and user namespaces that the
// kernel allows (tried for real). The error names the first piece missing
// and how to get it.
platform::Result<> UserNamespaceUsable(const std::string& subuidFile,
                                       const std::string& subgidFile);
// The limit on open files the daemons get: the hard limit, within what the
// kernel allows a process at all.
uint64_t DaemonFileLimit(uint64_t hard);

}  // namespace tesk::vm
