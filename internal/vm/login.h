// The login tesk uses for the guest (vm.login): the user's SSH key pair for
// the key login, and the record of which login the running VM was booted
// with.
#pragma once

#include <cstdint>
#include <string>

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/error.h"
#include "internal/vm/ssh.h"

namespace tesk::vm {

// Makes sure the key pair at LoginKey and LoginKeyPub exists, creating it
// (RSA, no passphrase, with ssh-keygen) the first time. Only a key pair
// in a directory of this user's that no one else can enter is used; any
// other finding is an error and nothing is changed.
platform::Result<> EnsureLoginKey(const config::Paths& paths);

// The same for the VM's host key pair at HostKey and HostKeyPub (ed25519),
// which a boot with the key login hands to the guest.
platform::Result<> EnsureHostKey(const config::Paths& paths);
// Writes KnownHostsFile anew with the one line that names HostKeyPub as the
// key of the guest at loopback port `port`: written before QEMU is
// launched, so that the first login already checks the key strictly.
platform::Result<> PinHostKey(const config::Paths& paths, int64_t port);

// The login that the settings ask for; with "key" the key pair is made
// when it does not exist yet.
platform::Result<GuestLogin> LoginFor(const config::Paths& paths, const config::VMConfig& vm);

// What a boot records: LoginRecordFile holds "key" while a VM booted with
// the key login runs; without the file the VM was booted with the password.
platform::Result<> RecordBootLogin(const config::Paths& paths, const config::VMConfig& vm);
// "password" or "key"; a record that cannot be read or holds anything else
// is an error.
platform::Result<std::string> BootLoginKind(const config::Paths& paths);

// The login for the running VM: the one the settings ask for, provided the
// VM was booted with it. A VM booted with the other setting is an error
// telling to restart it; there is no falling back from one to the other.
platform::Result<GuestLogin> LoginForRunningVM(const config::Paths& paths,
                                               const config::VMConfig& vm);

// The login the running VM was booted with, whatever the settings say now
// (for the flush before a stop): the key when it recorded the key login,
// otherwise the settings' password.
GuestLogin BootLogin(const config::Paths& paths, const config::VMConfig& vm);

}  // namespace tesk::vm
