/*
 * Turns an argument list into one handler call, or into help, version or error output, by walking
 * a tree of command records. Execute hangs the built-in commands on the tree, selectCommand finds
 * the command and removes the command words, and parseOptions sorts what is left into option
 * values and positionals. Option values go straight through the pointers held in the tree, so
 * options before a rejected word are already stored when the error comes back. Errors travel as
 * ParseError values up to Execute, which prints them while the built-in commands are still
 * attached.
 */
#include "internal/cli/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/cli/help.h"
#include "internal/cli/lookup.h"
#include "internal/cli/scripts.h"
#include "internal/logging/logger.h"
#include "internal/platform/strings.h"

namespace tesk::cli {

std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

std::string Command::Path() const {
  if (Parent == nullptr) return Name();
  return Parent->Path() + " " + Name();
}

// The tree keeps the bare pointer and does not own it, so `sub` must stay alive while it is
// listed. Duplicate names are not checked here.
void Command::AddCommand(Command* sub) {
  sub->Parent = this;
  Commands.push_back(sub);
}

namespace {

// A rejected command line: the text, the command whose usage the report
// shows, and whether it was an unknown subcommand (which points to --help
// instead of printing the usage block).
struct ParseError {
  std::string text;
  const Command* cmd;
  bool unknown_command = false;
};

template <typename T>
using ParseResult = std::expected<T, ParseError>;

std::unexpected<ParseError> reject(const Command& cmd, std::string text) {
  return std::unexpected(ParseError{std::move(text), &cmd});
}

// One character in single quotes with backslash escapes, as error
// messages show an option letter.
std::string quoteChar(std::string_view ch) {
  std::string q = platform::Quote(ch);  // "..." with escapes
  std::string body = q.substr(1, q.size() - 2);
  if (body == "\\\"") body = "\"";
  if (body == "'") body = "\\'";
  return "'" + body + "'";
}

// Only these exact spellings count: "yes", "tRUE" and the empty value of "--name=" all give
// nullopt.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Levenshtein distance over bytes, keeping one row of the table. After round i, row[j] is the cost
// of turning the first i bytes of `a` into the first j of `b`. For "ab" and "b" the row goes from
// 0 1 to 1 1 to 2 1, so the result is 1.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string suggestions(const Command& cmd, std::string_view word) {
  std::string lower = toLower(word);
  std::string out;
  for (const Command* c : cmd.Commands) {
    if (c->Hidden || c->Name() == "help") continue;
    std::string name = toLower(c->Name());
    // A prefix counts however long the rest is: "comp" suggests "completion" although the distance
    // is 6.
    if (editDistance(lower, name) <= 2 || name.starts_with(lower)) out += "\t" + c->Name() + "\n";
  }
  if (out.empty()) return out;
  return "\n\nDid you mean this?\n" + out;
}

struct Selection {
  Command* cmd;
  std::vector<std::string> args;  // the arguments without the command words
};

// Walks down the tree: at each level the first positional argument names
// a subcommand. Option words are skipped (with the value of a known text
// option); a "--" before the word stays in place, so that what follows it
// remains positional for the subcommand.
ParseResult<Selection> selectCommand(Command& root, std::vector<std::string> args) {
  Command* cmd = &root;
  while (!cmd->RawArgs && !cmd->Commands.empty()) {
    bool dashdash = false;
    std::optional<size_t> word;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (!dashdash && a == "--") {
        dashdash = true;
      } else if (!dashdash && IsOptionWord(a)) {
        // With a text option "out" on this command, "--out x build" must skip "x", or it would be
        // looked up as a subcommand.
        if (TakesNextArg(*cmd, a)) ++i;
      } else {
        word = i;
        break;
      }
    }
    if (!word) break;
    Command* sub = FindSub(*cmd, args[*word]);
    if (sub == nullptr) {
      // A command that has a handler takes the unmatched word as a positional; one that only
      // groups subcommands rejects it.
      if (cmd->Run != nullptr) break;
      std::string text = fmt::format("unknown command {} for {}{}", platform::Quote(args[*word]),
                                     platform::Quote(cmd->Path()), suggestions(*cmd, args[*word]));
      return std::unexpected(ParseError{std::move(text), cmd, true});
    }
    // Only the command word goes. Options written before it stay in `args` and are later looked up
    // in the command finally selected, not in the one they followed.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(*word));
    cmd = sub;
  }
  return Selection{cmd, std::move(args)};
}

struct Parsed {
  bool help = false;
  bool version = false;
  std::vector<std::string> positionals;
};

ParseResult<bool> boolValue(const Command& cmd, std::string_view flag, std::string_view value) {
  std::optional<bool> b = parseBool(value);
  if (!b) {
    return reject(
        cmd, fmt::format("invalid argument {} for {} flag: parsing {}: invalid syntax",
                         platform::Quote(value), platform::Quote(flag), platform::Quote(value)));
  }
  return *b;
}

// One pass over the arguments in which options and positionals may mix. For a repeated option the
// later value overwrites the earlier one, also for help and version.
ParseResult<Parsed> parseOptions(const Command& cmd, const std::vector<std::string>& args) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      p.positionals.insert(p.positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           args.end());
      break;
    }
    if (!IsOptionWord(a)) {
      p.positionals.push_back(a);
      continue;
    }
    if (a.starts_with("--")) {
      std::string_view body = std::string_view(a).substr(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      // Kept optional so that "--name=" passes an empty value to a text option, while "--name" has
      // none and looks to the next argument.
      std::optional<std::string_view> inline_value;
      if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);
      // Tested before the command's own options, so an Option named "help" is never reached by its
      // long name. "version" is reserved only where HasVersion holds.
      if (name == "help" || (name == "version" && HasVersion(cmd))) {
        bool on = true;
        if (inline_value) {
          auto v = boolValue(cmd, name == "help" ? "-h, --help" : "-v, --version", *inline_value);
          if (!v) return std::unexpected(v.error());
          on = *v;
        }
        (name == "help" ? p.help : p.version) = on;
        continue;
      }
      const Option* opt = FindLong(cmd, name);
      if (opt == nullptr) return reject(cmd, fmt::format("unknown flag: --{}", name));
      if (opt->Flag != nullptr) {
        bool on = true;
        if (inline_value) {
          auto v = boolValue(cmd, "--" + opt->Name, *inline_value);
          if (!v) return std::unexpected(v.error());
          on = *v;
        }
        *opt->Flag = on;
        continue;
      }
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // Taken as it stands, even when it begins with a dash or is "--".
        value = args[++i];
      } else {
        return reject(cmd, fmt::format("flag needs an argument: --{}", name));
      }
      if (opt->Value != nullptr) *opt->Value = value;
      continue;
    }
    // A cluster of one-letter options; a text option takes the rest of the
    // cluster (after an optional "=") or else the next argument.
    std::string_view cluster = std::string_view(a).substr(1);
    for (size_t j = 0; j < cluster.size();) {
      size_t n = CharLen(cluster, j);
      std::string_view letter = cluster.substr(j, n);
      std::string_view rest = cluster.substr(j + n);
      if (letter == "h" || (letter == "v" && HasVersion(cmd))) {
        bool on = true;
        if (rest.starts_with("=")) {
          auto v = boolValue(cmd, letter == "h" ? "-h, --help" : "-v, --version", rest.substr(1));
          if (!v) return std::unexpected(v.error());
          on = *v;
          rest = {};
          // The value used up the rest of the word, so "-h=false" must not go on to read "=" as a
          // letter.
          j = cluster.size();
        } else {
          j += n;
        }
        (letter == "h" ? p.help : p.version) = on;
        continue;
      }
      const Option* opt = FindShort(cmd, letter);
      if (opt == nullptr) {
        return reject(cmd,
                      fmt::format("unknown shorthand flag: {} in -{}", quoteChar(letter), cluster));
      }
      if (opt->Flag != nullptr) {
        *opt->Flag = true;
        j += n;
        continue;
      }
      std::string value;
      if (!rest.empty()) {
        // "-ofile" and "-o=file" both give "file" for a text option "o"; "-o=" gives an empty
        // value and does not touch the next argument.
        value = rest.starts_with("=") ? rest.substr(1) : rest;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return reject(cmd,
                      fmt::format("flag needs an argument: {} in -{}", quoteChar(letter), cluster));
      }
      if (opt->Value != nullptr) *opt->Value = value;
      break;
    }
  }
  return p;
}

// `self` is attached to the tree, so RootOf reaches the top-level command and the words are
// followed from there. Words left after a command without subcommands are ignored. An unknown or
// hidden name prints the usage of the last command reached, and the status is still 0.
int helpHandler(Command& self, const std::vector<std::string>& args) {
  const Command* target = &RootOf(self);
  for (size_t i = 0; i < args.size() && !target->Commands.empty(); ++i) {
    const Command* sub = FindSub(*target, args[i]);
    if (sub == nullptr || sub->Hidden) {
      std::string topic;
      for (const std::string& a : args) topic += (topic.empty() ? "" : " ") + a;
      logging::Out(fmt::format("Unknown help topic {}\n", platform::Quote(topic)) +
                   UsageText(*target));
      return 0;
    }
    target = sub;
  }
  logging::Out(HelpText(*target));
  return 0;
}

int scriptHandler(Command& self, const std::vector<std::string>&) {
  logging::Out(CompletionScript(RootOf(self), self.Name()));
  return 0;
}

int completeHandler(Command& self, const std::vector<std::string>& args) {
  logging::Out(CompletionCandidates(RootOf(self), args));
  return 0;
}

// The parser's own commands, attached to the top-level command for the
// length of one Execute call.
class Builtins {
 public:
  explicit Builtins(Command& root) : root_(root) {
    // A program without subcommands gets none of these, so its first word stays a positional.
    if (root.Commands.empty()) return;
    const std::string name = root.Name();
    help_ = {.Use = "help [command]",
             .ShortDesc = "Help about any command",
             .LongDesc = fmt::format("Help shows the help of any command.\n"
                                     "Type {} help [path to command] for its details.",
                                     name),
             .Run = helpHandler};
    completion_ = {
        .Use = "completion",
        .ShortDesc = "Generate the autocompletion script for the specified shell",
        .LongDesc = fmt::format(
            "Generate the autocompletion script for {} for the specified shell.\n"
            "See each sub-command's help for details on how to use the generated script.",
            name)};
    // @NAME@ is filled in by ReplaceName once the text is assembled, since fmt does not expand
    // placeholders inside its arguments.
    const struct {
      Command* cmd;
      const char* shell;
      const char* load;
      const char* keep;
    } shells[] = {
        {&bash_, "bash", "source <(@NAME@ completion bash)",
         "save the output to\n~/.local/share/bash-completion/completions/@NAME@ (needs the\n"
         "bash-completion package)."},
        {&fish_, "fish", "@NAME@ completion fish | source",
         "save the output to\n~/.config/fish/completions/@NAME@.fish."},
        {&powershell_, "powershell",
         "@NAME@ completion powershell | Out-String | Invoke-Expression",
         "add the output of the\nabove command to your PowerShell profile."},
        {&zsh_, "zsh", "source <(@NAME@ completion zsh)",
         "save the output as \"_@NAME@\"\nin a directory of your $fpath. Run compinit before "
         "either."},
    };
    for (const auto& s : shells) {
      std::string text = fmt::format(
          "Generate the autocompletion script for the {0} shell.\n\n"
          "To load completions in your current shell session:\n\n"
          "\t{1}\n\n"
          "To load completions for every new session, {2}",
          s.shell, s.load, s.keep);
      *s.cmd = {.Use = s.shell,
                .ShortDesc = fmt::format("Generate the autocompletion script for {}", s.shell),
                .LongDesc = ReplaceName(text, name),
                .Run = scriptHandler};
      // Must follow the assignment above, which would reset Parent. Likewise completion_ is
      // assigned before the loop, or its list of children would be emptied.
      completion_.AddCommand(s.cmd);
    }
    complete_ = {.Use = "__complete [words...]",
                 .ShortDesc = "Print completion candidates for the words typed so far",
                 .Run = completeHandler,
                 .Hidden = true,
                 .RawArgs = true};
    for (Command* c : {&help_, &completion_, &complete_}) {
      // A command of the program with the same name wins. In a nested call the names are already
      // present, so the inner object adds nothing and removes nothing.
      if (FindSub(root, c->Name()) != nullptr) continue;
      root.AddCommand(c);
      added_.push_back(c);
    }
  }
  ~Builtins() {
    // Erases by pointer just what was added, on every way out of the scope.
    for (Command* c : added_) std::erase(root_.Commands, c);
  }
  Builtins(const Builtins&) = delete;
  Builtins& operator=(const Builtins&) = delete;

 private:
  Command& root_;
  Command help_, completion_, bash_, zsh_, fish_, powershell_, complete_;
  std::vector<Command*> added_;
};

}  // namespace

void WithParserCommands(Command& root, const std::function<void(const Command&)>& f) {
  Builtins builtins(root);
  f(root);
}

platform::Result<int> Execute(Command& root, const std::vector<std::string>& args) {
  // Declared first so that it outlives the error report and the handler call, both of which may
  // use commands it owns.
  Builtins builtins(root);
  auto report = [](const ParseError& e) {
    if (e.unknown_command) {
      logging::Err(fmt::format("Error: {}\nRun '{} --help' for usage.\n", e.text, e.cmd->Path()));
    } else {
      logging::Err(fmt::format("Error: {}\n{}\n", e.text, UsageText(*e.cmd)));
    }
    return platform::Fail(e.text);
  };
  auto selected = selectCommand(root, args);
  if (!selected) return report(selected.error());
  Command& cmd = *selected->cmd;
  Parsed parsed;
  // Here even "--help" is passed on as a plain word, which lets __complete receive half-typed
  // options.
  if (cmd.RawArgs) {
    parsed.positionals = std::move(selected->args);
  } else {
    auto p = parseOptions(cmd, selected->args);
    if (!p) return report(p.error());
    parsed = std::move(*p);
  }
  // Comes before the handler and MinArgs checks, so help works without the required arguments.
  if (parsed.help) {
    logging::Out(HelpText(cmd));
    return 0;
  }
  if (parsed.version) {
    logging::Out(fmt::format("{} version {}\n", cmd.Name(), cmd.Version));
    return 0;
  }
  if (cmd.Run == nullptr) {
    logging::Out(HelpText(cmd));
    return 0;
  }
  // The cast keeps the comparison signed. MinArgs 2 with one positional gives "requires at least 2
  // arg(s), only received 1" and the usage block.
  if (static_cast<int>(parsed.positionals.size()) < cmd.MinArgs) {
    return report({fmt::format("requires at least {} arg(s), only received {}", cmd.MinArgs,
                               parsed.positionals.size()),
                   &cmd});
  }
  return cmd.Run(cmd, parsed.positionals);
}

}  // namespace tesk::cli
