// The command handlers. Each returns the process's exit status, which
// main passes on: nothing below main ends the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/error.h"
#include "internal/vm/session.h"

namespace tesk::cmd {

int HandleStart(const config::Paths& paths, cli::Command& cmd,
                const std::vector<std::string>& args);
int HandleStop(const config::Paths& paths, cli::Command& cmd, const std::vector<std::string>& args);
int HandleStatus(const config::Paths& paths, cli::Command& cmd,
                 const std::vector<std::string>& args);
int HandleSSH(const config::Paths& paths, cli::Command& cmd, const std::vector<std::string>& args);
int HandleRun(const config::Paths& paths, cli::Command& cmd, const std::vector<std::string>& args);
int HandleRebuild(const config::Paths& paths, cli::Command& cmd,
                  const std::vector<std::string>& args);
int HandleReset(const config::Paths& paths, cli::Command& cmd,
                const std::vector<std::string>& args);
int HandleClean(const config::Paths& paths, cli::Command& cmd,
                const std::vector<std::string>& args);
// Hidden: serves one egress proxy connection on standard input and output.
int HandleEgressProxy(const config::Paths& paths, cli::Command& cmd,
                      const std::vector<std::string>& args);
// Hidden: prints whether virtiofs shares can be had here (status 0) or why
// not (status 1), for scripts/setup.
int HandleVirtiofsCheck(const config::Paths& paths, cli::Command& cmd,
                        const std::vector<std::string>& args);

// The value of the ssh command's --command option.
inline std::string SSHCommand;

// Prints how a login ended (ssh's own messages, then its [ERROR] line when
// it has one) and returns its exit status; a login that could not start is
// reported as by Failed.
int ReportLogin(const platform::Result<vm::LoginEnd>& end);

// The settings (config::Load of the layout's ConfigFile), each of their
// warnings printed on standard error as one [WARN] line.
platform::Result<config::Config> LoadSettings(const config::Paths& paths);
// The working directory as run takes it (PWD when it names ".").
platform::Result<std::string> CurrentDirectory();
// run in the guest's own copy of the current directory (run --copy).
int RunInCopy(const config::Paths& paths, const config::Config& cfg,
              const std::vector<std::string>& args);
// The copies for status and reset: one line per copy with its number of
// changed paths (counted in the guest when the VM runs); `unapplied` gets
// how many have changes.
std::string CopiesText(const config::Paths& paths, int* unapplied = nullptr);
int HandleDiff(const config::Paths& paths, cli::Command& cmd, const std::vector<std::string>& args);
int HandleApply(const config::Paths& paths, cli::Command& cmd,
                const std::vector<std::string>& args);
int HandleDiscard(const config::Paths& paths, cli::Command& cmd,
                  const std::vector<std::string>& args);
// The switches of run, diff and apply.
inline bool RunCopy = false, RunShared = false;
inline bool DiffStat = false, DiffNameStatus = false;
inline bool ApplyForce = false;

// Reports a failure as one [ERROR] line and returns the exit status 1, for
// a handler to return.
int Failed(std::string_view msg);
// Failed for steps that hold SIGINT, SIGTERM and SIGHUP back: when one of
// them was received, the status is 128 plus its number, as a shell reports a
// command that the signal ended.
int FailedOrInterrupted(std::string_view msg);

}  // namespace tesk::cmd
