// The key login's key pair and the record of a boot's login.
#include "internal/vm/login.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/logging/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"

namespace tesk::vm {
namespace {

using platform::Result;

constexpr size_t kRecordLimit = 64;
// A public key file holds one line of well under a kilobyte.
constexpr size_t kPublicKeyLimit = size_t{16} * 1024;

// One of the two key pairs tesk keeps for the VM: where it lives, what the
// messages call it and how ssh-keygen makes it.
struct KeyPair {
  const char* what;         // "SSH login key"
  const char* making;       // the Info line's words before the directory
  const char* failure;      // the error's words when it cannot be made
  const std::string& dir;   // mode 0700
  const std::string& priv;  // mode 0600
  const std::string& pub;
  std::vector<std::string> keygen;  // ssh-keygen's arguments before -f
};

// The key is RSA (3072 bits) in the PEM format, and its public half is kept
// under another name than the private key's plus ".pub": ssh then finds no
// public key to offer first and signs at once, one round trip fewer per
// login, and an RSA signature is the cheapest for the guest's sshd to check.
KeyPair loginKey(const config::Paths& paths) {
  return {"SSH login key",
          "Creating the SSH key pair for the VM login in ",
          "failed to create the SSH login key",
          paths.LoginKeyDir,
          paths.LoginKey,
          paths.LoginKeyPub,
          {"-q", "-t", "rsa", "-b", "3072", "-m", "PEM", "-N", "", "-C", "tesk VM login"}};
}

// The guest's sshd signs with it once per connection; ed25519 is the
// cheapest key to sign with, and the guests' own keys are of that type too.
KeyPair hostKey(const config::Paths& paths) {
  return {"SSH host key",
          "Creating the SSH host key pair of the VM in ",
          "failed to create the SSH host key",
          paths.HostKeyDir,
          paths.HostKey,
          paths.HostKeyPub,
          {"-q", "-t", "ed25519", "-N", "", "-C", "tesk VM host key"}};
}

std::unexpected<platform::Error> unusable(const KeyPair& pair, const std::string& path,
                                          const std::string& why) {
  return platform::Fail(fmt::format("the {} at {} cannot be used: {}", pair.what, path, why));
}

// Only this user's own files, found without following a symbolic link; the
// directory and the private key must be closed to everyone else.
Result<> checkEntry(const KeyPair& pair, const std::string& path, bool directory,
                    bool privateToUser) {
  auto st = platform::Lstat(path);
  if (!st) return std::unexpected(st.error());
  const bool kindOK = directory ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode);
  if (!kindOK) {
    return unusable(pair, path,
                    S_ISLNK(st->st_mode) ? "it is a symbolic link"
                    : directory          ? "it is not a directory"
                                         : "it is not a regular file");
  }
  if (st->st_uid != platform::EffectiveUID()) {
    return unusable(pair, path, "it belongs to another user");
  }
  if (privateToUser && (st->st_mode & 077) != 0) {
    return unusable(
        pair, path,
        fmt::format("other users have access to it (mode {:04o})", st->st_mode & 07777));
  }
  return {};
}

// The files' names, the same in the new directory as in place.
std::string lastElement(const std::string& path) { return path.substr(path.rfind('/') + 1); }

enum class KeyState { kMissing, kIncomplete, kReady };

Result<KeyState> keyState(const KeyPair& pair) {
  if (auto r = checkEntry(pair, pair.dir, true, true); !r) {
    if (platform::IsNotFound(r.error())) return KeyState::kMissing;
    return std::unexpected(r.error());
  }
  for (auto [path, privateToUser] : {std::pair{&pair.priv, true}, std::pair{&pair.pub, false}}) {
    if (auto r = checkEntry(pair, *path, false, privateToUser); !r) {
      if (platform::IsNotFound(r.error())) return KeyState::kIncomplete;
      return std::unexpected(r.error());
    }
  }
  return KeyState::kReady;
}

// The pair is made in a fresh directory of mode 0700 beside its place and
// then moved there whole, so the private key is never readable by others,
// never written through a link, and never seen half-made. Of two
// invocations making one at the same time, the first to move its directory
// into place wins and the other uses that one.
Result<> createKey(const KeyPair& pair) {
  logging::Info(pair.making + pair.dir);
  const std::string tmp = TESK_TRY(platform::MakeTempDir(pair.dir + ".new-"));
  auto fail = [&](platform::Error e) -> Result<> {
    (void)platform::RemoveAll(tmp);
    return std::unexpected(std::move(e));
  };
  const std::string priv = platform::JoinPath(tmp, lastElement(pair.priv));
  std::vector<std::string> args = pair.keygen;
  args.insert(args.end(), {"-f", priv});
  platform::Command keygen{.Program = "ssh-keygen",
                           .Args = std::move(args),
                           .In = platform::Stream::Null(),
                           .Out = platform::Stream::Capture(),
                           .Err = platform::Stream::Capture()};
  auto r = platform::RunCommand(keygen);
  if (!r) return fail(r.error());
  if (!r->Ok()) {
    std::string said(platform::TrimSpace(r->Output));
    return fail(platform::Error{r->Describe() + (said.empty() ? "" : ": " + said)});
  }
  const std::string pub = platform::JoinPath(tmp, lastElement(pair.pub));
  if (pub != priv + ".pub") {
    if (auto r = platform::Rename(priv + ".pub", pub); !r) return fail(r.error());
  }
  if (auto moved = platform::Rename(tmp, pair.dir); !moved) {
    (void)platform::RemoveAll(tmp);
    // Another invocation's pair got there first.
    if (moved.error().Code == ENOTEMPTY || moved.error().Code == EEXIST) return {};
    return std::unexpected(moved.error());
  }
  return {};
}

Result<> ensureKeyPair(const config::Paths& paths, const KeyPair& pair) {
  auto state = keyState(pair);
  if (!state) return std::unexpected(state.error());
  if (*state == KeyState::kReady) return {};
  if (*state == KeyState::kIncomplete) {
    // A directory of this user's own with one of the two files gone: the
    // rest is of no use without it.
    if (auto r = platform::RemoveAll(pair.dir); !r) return std::unexpected(r.error());
  }
  if (auto r = platform::MakeOwnDir(paths.DataDir); !r) return std::unexpected(r.error());
  if (auto r = createKey(pair); !r) return platform::Wrap(pair.failure, r.error());
  state = keyState(pair);
  if (!state) return std::unexpected(state.error());
  if (*state != KeyState::kReady)
    return unusable(pair, pair.dir, "the new key pair is not complete");
  return {};
}

}  // namespace

Result<> EnsureLoginKey(const config::Paths& paths) {
  return ensureKeyPair(paths, loginKey(paths));
}

Result<> EnsureHostKey(const config::Paths& paths) { return ensureKeyPair(paths, hostKey(paths)); }

Result<> PinHostKey(const config::Paths& paths, int64_t port) {
  auto pub = platform::ReadSmallFile(paths.HostKeyPub, kPublicKeyLimit);
  if (!pub) return platform::Wrap("failed to read the VM's SSH host key", pub.error());
  const std::string line = TESK_TRY(KnownHostsLine(port, *pub));
  if (auto r = platform::WriteFileAtomic(paths.KnownHostsFile, line, 0600); !r) {
    return platform::Wrap("failed to write the VM's host key to " + paths.KnownHostsFile,
                          r.error());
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
