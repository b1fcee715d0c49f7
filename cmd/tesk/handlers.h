// The eight command handlers. Each either returns (exit status 0) or ends
// the process itself.
#pragma once

#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/platform/error.h"

namespace tesk::cmd {

void RunStart(cli::Command& cmd, const std::vector<std::string>& args);
void RunStop(cli::Command& cmd, const std::vector<std::string>& args);
void RunStatus(cli::Command& cmd, const std::vector<std::string>& args);
void RunSSH(cli::Command& cmd, const std::vector<std::string>& args);
void RunRun(cli::Command& cmd, const std::vector<std::string>& args);
void RunRebuild(cli::Command& cmd, const std::vector<std::string>& args);
void RunReset(cli::Command& cmd, const std::vector<std::string>& args);
void RunClean(cli::Command& cmd, const std::vector<std::string>& args);

// The value of the ssh command's --command option.
inline std::string sshCommand;

// Where the default flake was found at start-up; empty when none was.
inline std::string DefaultFlakePath;
// Looks for the default flake and sets DefaultFlakePath.
void FindDefaultFlake();

// Seeds UserFlake from the default flake when it holds no flake.nix yet.
platform::Result<> ensureUserFlake();
// Copies the bytes of src to dst (created 0644, or truncated keeping its mode).
platform::Result<> copyFile(const std::string& src, const std::string& dst);

// Reports a failure as one [ERROR] line and ends the process with status 1.
[[noreturn]] void Fail(std::string_view msg);

}  // namespace tesk::cmd
