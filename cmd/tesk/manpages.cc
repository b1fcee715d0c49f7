/*
 * Builds the two manual pages as roff text. The program's page comes from the command table, with
 * fixed sections on files, environment and exit statuses appended; the settings page is put
 * together here section by section, with its entries read from the settings table. Commands and
 * settings therefore follow their tables, while the fixed sections have to be kept in step with
 * the code by hand.
 */
#include "cmd/tesk/manpages.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>
#include <vector>

#include "internal/cli/man.h"
#include "internal/config/settings_table.h"

namespace tesk::cmd {
namespace {

using cli::RoffBold;
using cli::RoffItem;
using cli::RoffParagraphs;
using cli::RoffText;

// Joined by the compiler from two adjacent literals, so TESK_VERSION has to be a macro for a
// string literal, not a variable.
constexpr std::string_view kSource = "tesk " TESK_VERSION;

// Holds views only: the text must outlive the call to items, as the string literals used below do.
struct Item {
  std::string_view tag;  // plain text, set in bold
  std::string_view body;
};

// Joins the entries in the order given, which is the order on the page.
std::string items(std::initializer_list<Item> list) {
  std::string out;
  for (const Item& i : list) out += RoffItem(RoffBold(i.tag), i.body);
  return out;
}

// The directories as they are without the XDG variables set; the
// ENVIRONMENT section says how those move them.
std::string files() {
  // These paths are written out, not taken from config::Paths, so that the page is the same
  // whoever builds it. A file that moves in the layout has to be changed here too.
  return items({
      {"~/.config/tesk/tesk.toml",
       "The settings: the vm table, described in tesk.toml(5). Optional; left out, the "
       "defaults hold."},
      {"~/.config/tesk/flake",
       "The Nix flake that rebuild builds the base image from, seeded from the default flake "
       "when it holds no flake.nix."},
      {"~/.local/share/tesk",
       "The data directory: the base image base.qcow2, the VM runner run-vm and the key "
       "pair of the key login in login-key."},
      {"~/.local/state/tesk",
       "The state directory: the guest's disk, the overlay tesk-dev.qcow2 on the base image, "
       "the workspace registry workspaces.json, the running VM's files (vm.pid, ssh.port, "
       "serial.log, the QMP socket), the egress proxy's log egress.log and the lock files."},
      {"~/.cache/tesk",
       "The build caches shared into the guest: cargo-home, cargo-target, pnpm-store and "
       "sccache."},
      {"$XDG_RUNTIME_DIR/tesk",
       "The sockets (the SSH control master, the virtiofs daemons') when XDG_RUNTIME_DIR is "
       "absolute, yours with mode 0700, and short enough; /tmp/tesk-UID otherwise."},
  });
}

std::string environment() {
  // A variable that tesk starts or stops reading needs its entry changed here; nothing derives
  // this list from the code.
  return items({
      {"TESK_MEMORY", "Overrides vm.memory. Empty counts as unset."},
      {"TESK_CPUS", "Overrides vm.cpus; an integer. Empty counts as unset."},
      {"TESK_ACCEL", "Overrides vm.accel: \"kvm\" or \"tcg\". Empty counts as unset."},
      {"XDG_CONFIG_HOME", "The base of the settings and the flake, ~/.config when unset or empty."},
      {"XDG_DATA_HOME", "The base of the data directory, ~/.local/share when unset or empty."},
      {"XDG_STATE_HOME", "The base of the state directory, ~/.local/state when unset or empty."},
      {"XDG_CACHE_HOME", "The base of the caches, ~/.cache when unset or empty."},
      {"XDG_RUNTIME_DIR", "The base of the socket directory (see FILES)."},
      {"HOME", "The base of the directories above; . when unset."},
      {"PWD",
       "The current directory as run registers it, when PWD names it (through symbolic "
       "links, as the shell shows it)."},
      {"PATH",
       "Where tesk finds the programs it runs: qemu-system-x86_64, qemu-img, ssh, sshpass, "
       "nix and virtiofsd."},
  });
}

std::string exitStatus() {
  // The 128+N entry matches FailedOrInterrupted: SIGHUP is 1 and gives 129, SIGTERM is 15 and
  // gives 143.
  return items({
      {"0", "Success."},
      {"1",
       "An error, which tesk reports on standard error, or a command line the parser "
       "rejects."},
      {"run, ssh",
       "The exit status of the command or the shell in the guest, as ssh passes it on: 255 "
       "when ssh fails or is ended by a signal."},
      {"128+N",
       "start, rebuild, or the boot of run or ssh, interrupted by the signal N (SIGINT, "
       "SIGTERM, SIGHUP or SIGQUIT); a VM the boot launched is stopped again."},
  });
}

}  // namespace

// Describes the table as it stands at the call, so subcommands and options have to be attached to
// root beforehand.
std::string ProgramManPage(cli::Command& root) {
  return cli::CommandManPage(
      root,
      {.Section = 1,
       .Source = std::string(kSource),
       .Manual = "User Commands",
       .Summary = "run commands in an isolated virtual machine"},
      {
          {"FILES", files()},
          {"ENVIRONMENT", environment()},
          {"EXIT STATUS", exitStatus()},
          {"SEE ALSO", RoffBold("tesk.toml") + "(5), " + RoffBold("ssh") + "(1), " +
                           RoffBold("qemu-system-x86_64") + "(1)\n"},
      });
}

// There is no command to describe here, so the header and each .SH section are appended directly,
// in page order.
std::string SettingsManPage() {
  std::string out = cli::ManHeader("tesk.toml", {.Section = 5,
                                                 .Source = std::string(kSource),
                                                 .Manual = "File Formats",
                                                 .Summary = "settings of tesk"});
  out += ".SH SYNOPSIS\n" + RoffText("~/.config/tesk/tesk.toml") + "\n";
  out += ".SH DESCRIPTION\n";
  // Plain text in the form RoffParagraphs takes: an empty line between paragraphs and a leading
  // tab on each line of the sample file.
  out += RoffParagraphs(
      "tesk reads its settings from the vm table of this TOML file. The file and every key "
      "are optional: left out, tesk behaves as without them. A key is found in any letter "
      "case. A value of the wrong kind is an error naming the key. Settings of the VM itself "
      "take effect at its next boot.\n"
      "\n"
      "Times are numbers of seconds, an integer or a fraction, from 0.001 to 86400.\n"
      "\n"
      "The file lies in $XDG_CONFIG_HOME/tesk when XDG_CONFIG_HOME is set.\n"
      "\n"
      "\t[vm]\n"
      "\tmemory = \"8G\"\n"
      "\tcpus = 4\n"
      "\tlogin = \"key\"\n");
  out += ".SH SETTINGS\n";
  // A setting added to the table appears on the page with no change here. The format supplies the
  // full stops after Kind and Default, so the table's texts go without; the blank line sets the
  // description off as its own paragraph.
  for (const config::Setting& s : config::Settings()) {
    out += RoffItem(RoffBold(s.Key),
                    fmt::format("Value: {}. Default: {}.\n\n{}", s.Kind, s.Default, s.Description));
  }
  // Points back to the program's page, whose SEE ALSO names this one. The numbers in both must
  // agree with the Section values given to the headers.
  out += ".SH SEE ALSO\n" + RoffBold("tesk") + "(1)\n";
  return out;
}

}  // namespace tesk::cmd
