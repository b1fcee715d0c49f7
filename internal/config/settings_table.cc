/*
 * Holds the documentation of the `vm` table as constant data and hands it out as a read-only view.
 * Each row pairs a key with text about its value, its default and its effect; nothing here parses
 * a file, reads the environment or applies a default. The rows are fixed at compile time, so there
 * is no set-up step and no state to guard, and a caller can ask for them at any point of the run,
 * from any thread.
 */
#include "internal/config/settings_table.h"

namespace tesk::config {
namespace {

// The row order is the order the manual shows, so a new key goes next to those it belongs with, as
// `allow` and `egress_resolve` follow `network`. Default is TOML source text, not the value: a
// string default carries its own quotes inside the C++ literal, so the memory row yields five
// characters, 30G and its two quotes, while the integer 30 and the boolean false stand bare. A
// Description is split over adjacent literals that the compiler joins without a separator, so each
// piece but the last must end in its own space.
constexpr Setting kSettings[] = {
    {"memory", "string", "\"30G\"",
     "The guest's memory, in QEMU's notation (\"8G\", \"4096M\"). The environment variable "
     "TESK_MEMORY overrides it."},
    {"cpus", "integer", "30", "The number of the guest's CPUs. TESK_CPUS overrides it."},
    {"ssh_password", "string", "\"wren\"",
     "The guest's root password, which the password login types through sshpass. The default "
     "images are built with the default password, so another one only helps with an image "
     "built with it."},
    {"login", "\"password\" or \"key\"", "\"password\"",
     "\"key\" logs in with an SSH key pair of your own, made by the first command that needs it in "
     "~/.local/share/tesk/login-key; the VM gets the public key at boot and then takes no "
     "password, so that no other account of the host gets into your VM. \"password\" is the "
     "sshpass login with ssh_password."},
    {"accel", "\"kvm\" or \"tcg\"", "\"kvm\"",
     "\"tcg\" runs QEMU without KVM (-accel tcg -cpu max), for hosts where KVM cannot run "
     "the guest; much slower. TESK_ACCEL overrides it."},
    {"ssh_multiplex", "boolean", "false",
     "true keeps one OpenSSH control master per boot, and run and ssh open their sessions "
     "over it instead of logging in each time. A command that cannot have the master logs in "
     "as usual."},
    {"boot_timeout", "seconds", "120",
     "How long the wait for the guest's SSH after a boot lasts. Like every time limit: an "
     "integer or a fraction, from 0.001 to 86400."},
    {"stop_timeout", "seconds", "30",
     "How long stop waits for QEMU to end after SIGTERM before it sends SIGKILL."},
    {"sync_timeout", "seconds", "10",
     "How long the guest's flush of its file systems before a stop may take."},
    {"login_retry_pause", "seconds", "0.2",
     "The pause before the first retry of a login whose connection broke before it was "
     "authenticated (it ran no command); each later pause doubles, with some randomness, up to "
     "six attempts."},
    {"share", "\"9p\" or \"virtiofs\"", "\"9p\"",
     "\"virtiofs\" shares every directory through one virtiofsd daemon per share instead of "
     "QEMU's 9p: much faster for many small files. Where virtiofs cannot run, start says why "
     "in a warning and boots with 9p."},
    {"new_directories", "\"refuse\" or \"restart\"", "\"refuse\"",
     "What run does in a directory that a running 9p VM does not share (9p cannot add a share "
     "to a running VM; virtiofs adds it at once). \"refuse\": it says so. \"restart\": "
     "when no other tesk command is running in the guest, the VM is stopped and booted again "
     "with the directory; otherwise it refuses."},
    {"workspace", "\"shared\" or \"copy\"", "\"shared\"",
     "Where run works by default: \"shared\", the directory shared into the guest, or "
     "\"copy\", the guest's own copy of it on the guest's disk, as run --copy (reviewed with "
     "diff and written back with apply). --shared and --copy choose per command."},
    {"virtiofsd", "string", "\"\"",
     "The virtiofsd program, a path or a name looked up on PATH. Empty: found on PATH or at "
     "the place Debian installs it."},
    {"network", "\"open\", \"none\" or \"allowlist\"", "\"open\"",
     "What the guest may reach. \"open\": whatever the host reaches. \"none\": nothing "
     "outside, only what is forwarded into the guest. \"allowlist\": as \"none\", plus an "
     "HTTP proxy at http://10.0.2.100:3128 for the hosts and ports of allow, logging each "
     "request to egress.log in the state directory."},
    {"allow", "array of strings", "[]",
     "The hosts the proxy admits with network = \"allowlist\": a host name, *.domain for every "
     "name below a domain, or an IP address, each with an optional :port (without one, ports "
     "80 and 443)."},
    {"egress_resolve", "array of strings", "[]",
     "Fixed addresses for the proxy, \"name:port:address\" as curl --resolve takes them, used "
     "instead of the host's resolver."},
    {"forward", "array of strings", "[]",
     "Host loopback ports forwarded to guest ports: \"P\" (the same port on both sides) or "
     "\"H:G\" (host port H to guest port G)."},
    {"memory_reclaim", "boolean", "false",
     "true adds a balloon device with free page reporting, so that memory the guest frees goes "
     "back to the host."},
    {"discard", "boolean", "false",
     "true passes the guest's discards through to the overlay, and the guest trims its file "
     "systems every 10 minutes and at stop, so that files deleted in the guest free the "
     "overlay's space."},
};

}  // namespace

// The span takes its length from the array's type, so a row added above needs no count changed
// here. The array and the literals behind its string views last as long as the program, so callers
// may keep the span or single views without copying.
std::span<const Setting> Settings() { return kSettings; }

}  // namespace tesk::config
