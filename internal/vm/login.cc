// The key login's key pair and the record of a boot's login.
#include "internal/vm/login.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/logging/logger.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"

namespace tesk::vm {
namespace {

using platform::Result;

constexpr size_t kRecordLimit = 64;

std::unexpected<platform::Error> unusable(const std::string& path, const std::string& why) {
  return platform::Fail(fmt::format("the SSH login key at {} cannot be used: {}", path, why));
}

// Only this user's own files, found without following a symbolic link; the
// directory and the private key must be closed to everyone else.
Result<> checkEntry(const std::string& path, bool directory, bool privateToUser) {
  auto st = platform::Lstat(path);
  if (!st) return std::unexpected(st.error());
  const bool kindOK = directory ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode);
  if (!kindOK) {
    return unusable(path, S_ISLNK(st->st_mode) ? "it is a symbolic link"
                          : directory          ? "it is not a directory"
                                               : "it is not a regular file");
  }
  if (st->st_uid != platform::EffectiveUID()) return unusable(path, "it belongs to another user");
  if (privateToUser && (st->st_mode & 077) != 0) {
    return unusable(
        path, fmt::format("other users have access to it (mode {:04o})", st->st_mode & 07777));
  }
  return {};
}

// The files' names, the same in the new directory as in place.
std::string lastElement(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string keyName(const config::Paths& paths) { return lastElement(paths.LoginKey); }
std::string pubName(const config::Paths& paths) { return lastElement(paths.LoginKeyPub); }

enum class KeyState { kMissing, kIncomplete, kReady };

Result<KeyState> keyState(const config::Paths& paths) {
  if (auto r = checkEntry(paths.LoginKeyDir, true, true); !r) {
    if (platform::IsNotFound(r.error())) return KeyState::kMissing;
    return std::unexpected(r.error());
  }
  for (auto [path, privateToUser] :
       {std::pair{&paths.LoginKey, true}, std::pair{&paths.LoginKeyPub, false}}) {
    if (auto r = checkEntry(*path, false, privateToUser); !r) {
      if (platform::IsNotFound(r.error())) return KeyState::kIncomplete;
      return std::unexpected(r.error());
    }
  }
  return KeyState::kReady;
}

// The key is RSA (3072 bits) in the PEM format, and its public half is kept
// under another name than the private key's plus ".pub": ssh then finds no
// public key to offer first and signs at once, one round trip fewer per
// login, and an RSA signature is the cheapest for the guest's sshd to check.
// Under emulation a login with an ed25519 key (always offered first) took
// about 14% longer than with the password; with this key about as long, or
// a little less.
//
// The pair is made in a fresh directory of mode 0700 beside its place and
// then moved there whole, so the private key is never readable by others,
// never written through a link, and never seen half-made. Of two
// invocations making one at the same time, the first to move its directory
// into place wins and the other uses that one.
Result<> createKey(const config::Paths& paths) {
  logging::Info("Creating the SSH key pair for the VM login in " + paths.LoginKeyDir);
  const std::string tmp = TESK_TRY(platform::MakeTempDir(paths.LoginKeyDir + ".new-"));
  auto fail = [&](platform::Error e) -> Result<> {
    (void)platform::RemoveAll(tmp);
    return std::unexpected(std::move(e));
  };
  const std::string priv = platform::JoinPath(tmp, keyName(paths));
  platform::Command keygen{.Program = "ssh-keygen",
                           .Args = {"-q", "-t", "rsa", "-b", "3072", "-m", "PEM", "-N", "", "-C",
                                    "tesk VM login", "-f", priv},
                           .In = platform::Stream::Null(),
                           .Out = platform::Stream::Capture(),
                           .Err = platform::Stream::Capture()};
  auto r = platform::RunCommand(keygen);
  if (!r) return fail(r.error());
  if (!r->ok()) {
    std::string said(platform::TrimSpace(r->Output));
    return fail(platform::Error{r->Describe() + (said.empty() ? "" : ": " + said)});
  }
  if (auto r = platform::Rename(priv + ".pub", platform::JoinPath(tmp, pubName(paths))); !r) {
    return fail(r.error());
  }
  if (auto moved = platform::Rename(tmp, paths.LoginKeyDir); !moved) {
    (void)platform::RemoveAll(tmp);
    // Another invocation's pair got there first.
    if (moved.error().Code == ENOTEMPTY || moved.error().Code == EEXIST) return {};
    return std::unexpected(moved.error());
  }
  return {};
}

}  // namespace

Result<> EnsureLoginKey(const config::Paths& paths) {
  auto state = keyState(paths);
  if (!state) return std::unexpected(state.error());
  if (*state == KeyState::kReady) return {};
  if (*state == KeyState::kIncomplete) {
    // A directory of this user's own with one of the two files gone: the
    // rest is of no use without it.
    if (auto r = platform::RemoveAll(paths.LoginKeyDir); !r) return std::unexpected(r.error());
  }
  if (auto r = platform::MakeOwnDir(paths.DataDir); !r) return std::unexpected(r.error());
  if (auto r = createKey(paths); !r)
    return platform::Wrap("failed to create the SSH login key", r.error());
  state = keyState(paths);
  if (!state) return std::unexpected(state.error());
  if (*state != KeyState::kReady) {
    return unusable(paths.LoginKeyDir, "the new key pair is not complete");
  }
  return {};
}

Result<GuestLogin> LoginFor(const config::Paths& paths, const config::VMConfig& vm) {
  if (vm.Login != "key") return GuestLogin(vm.SSHPassword);
  TESK_TRY_VOID(EnsureLoginKey(paths));
  return GuestLogin::Key(paths.AbsolutePath(paths.LoginKey));
}

Result<> RecordBootLogin(const config::Paths& paths, const config::VMConfig& vm) {
  (void)platform::Remove(paths.LoginRecordFile);
  if (vm.Login != "key") return {};
  return platform::WriteStateFile(paths.LoginRecordFile, "key", 0600);
}

Result<std::string> BootLoginKind(const config::Paths& paths) {
  auto text = platform::ReadSmallFile(paths.LoginRecordFile, kRecordLimit);
  if (!text) {
    if (platform::IsNotFound(text.error())) return std::string("password");
    return platform::Wrap("failed to read the VM's login record", text.error());
  }
  if (platform::TrimSpace(*text) == "key") return std::string("key");
  return platform::Fail(fmt::format("invalid login record in {}", paths.LoginRecordFile));
}

Result<GuestLogin> LoginForRunningVM(const config::Paths& paths, const config::VMConfig& vm) {
  const std::string booted = TESK_TRY(BootLoginKind(paths));
  if (booted != vm.Login) {
    return platform::Fail(fmt::format(
        "the VM was booted with login = \"{}\" but the settings now say login = \"{}\"; "
        "restart it to use the new setting: 'tesk stop' then 'tesk start'",
        booted, vm.Login));
  }
  return LoginFor(paths, vm);
}

GuestLogin BootLogin(const config::Paths& paths, const config::VMConfig& vm) {
  auto booted = BootLoginKind(paths);
  if (booted && *booted == "key") return GuestLogin::Key(paths.AbsolutePath(paths.LoginKey));
  return GuestLogin(vm.SSHPassword);
}

}  // namespace tesk::vm
