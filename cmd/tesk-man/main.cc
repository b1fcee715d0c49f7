// tesk-man SECTION: writes the manual page tesk(1) (SECTION 1) or
// tesk.toml(5) (SECTION 5) to standard output. Run by the build, never
// installed.
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/tesk/commands.h"
#include "cmd/tesk/manpages.h"
#include "internal/config/paths.h"

int main(int argc, char** argv) {
  const std::string_view section = argc == 2 ? argv[1] : "";
  std::string page;
  if (section == "1") {
    // The handlers are bound but never run: the layout stays empty.
    const tesk::config::Paths paths;
    tesk::cmd::CommandTable commands(paths);
    page = tesk::cmd::ProgramManPage(commands.Root);
  } else if (section == "5") {
    page = tesk::cmd::SettingsManPage();
  } else {
    std::fputs("usage: tesk-man 1|5\n", stderr);
    return 2;
  }
  if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0) {
    std::perror("tesk-man");
    return 1;
  }
  return 0;
}
