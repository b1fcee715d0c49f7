// The command-line parser over arbitrary argument vectors (the input split at
// NUL bytes), against a command table shaped like the tool's own. Handlers
// only record that they ran. fuzz/run closes the target's stdout and stderr
// (libFuzzer's -close_fd_mask) so help and error texts do not flood the log.
#include <cstdint>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/cli/help.h"

namespace {

std::string command_value;
int handled = 0;

int Record(tesk::cli::Command&, const std::vector<std::string>&) {
  ++handled;
  return 0;
}

struct Table {
  tesk::cli::Command root{.Use = "tesk", .ShortDesc = "root", .LongDesc = "Root.", .Version = "1"};
  tesk::cli::Command start{.Use = "start", .ShortDesc = "Start", .Run = Record};
  tesk::cli::Command ssh{.Use = "ssh", .ShortDesc = "SSH", .Run = Record};
  tesk::cli::Command run{.Use = "run <command> [args...]", .ShortDesc = "Run", .Run = Record};
  Table() {
    run.MinArgs = 1;
    ssh.Options.push_back(
        {.Name = "command", .Shorthand = 'c', .Usage = "Command", .Value = &command_value});
    root.AddCommand(&start);
    root.AddCommand(&ssh);
    root.AddCommand(&run);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Table* table = new Table();
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(cur);
  int before = handled;
  auto r = tesk::cli::Execute(table->root, args);
  // A rejected line never reaches a handler, and an error always has a text.
  if (!r && (handled != before || r.error().Message.empty())) __builtin_trap();
  // Completion of the same words never fails.
  (void)tesk::cli::CompletionCandidates(table->root,
                                        args.empty() ? std::vector<std::string>{""} : args);
  return 0;
}
