/*
 * Builds the text that describes a command: the usage block, full help and completion candidates.
 * flagEntries is the common source of the option list, so usage, completion and Flags show the
 * same options. CompletionCandidates replays the typed words through the lookup functions to find
 * the command under the cursor, and stays silent about bad input where the parser would report it.
 */
#include "internal/cli/help.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/cli/lookup.h"

namespace tesk::cli {
namespace {

struct FlagEntry {
  std::string name;
  char shorthand;
  bool text;
  std::string usage;
};

// The options that help lists for `cmd`, sorted by long name.
std::vector<FlagEntry> flagEntries(const Command& cmd) {
  std::vector<FlagEntry> flags;
  // help and version are not in cmd.Options, so they are added by hand; names that compare equal
  // keep this order in the stable sort below.
  flags.push_back({"help", 'h', false, "help for " + cmd.Name()});
  if (HasVersion(cmd)) flags.push_back({"version", 'v', false, "version for " + cmd.Name()});
  for (const Option& o : cmd.Options)
    flags.push_back({o.Name, o.Shorthand, o.Flag == nullptr, o.Usage});
  std::stable_sort(flags.begin(), flags.end(),
                   [](const FlagEntry& a, const FlagEntry& b) { return a.name < b.name; });
  return flags;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string UsageText(const Command& cmd) {
  std::string out = "Usage:\n";
  if (cmd.Run != nullptr) {
    std::string path = cmd.Parent == nullptr ? cmd.Use : cmd.Parent->Path() + " " + cmd.Use;
    out += "  " + path + " [flags]\n";
  }
  std::vector<const Command*> subs = VisibleSubcommands(cmd);
  // Tests the full list, not the visible one: with only hidden subcommands this line appears but
  // the list below does not.
  if (!cmd.Commands.empty()) out += "  " + cmd.Path() + " [command]\n";
  if (!subs.empty()) {
    size_t width = 11;
    for (const Command* c : subs) width = std::max(width, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* c : subs)
      out += fmt::format("  {:<{}} {}\n", c->Name(), width, c->ShortDesc);
  }
  std::vector<FlagEntry> flags = flagEntries(cmd);
  std::vector<std::string> starts;
  size_t width = 0;
  for (const FlagEntry& f : flags) {
    // The six blanks of the second form match the width of "  -h, ", which lines up the long
    // names.
    std::string start = f.shorthand != 0 ? fmt::format("  -{}, --{}", f.shorthand, f.name)
                                         : fmt::format("      --{}", f.name);
    if (f.text) start += " string";
    width = std::max(width, start.size());
    starts.push_back(std::move(start));
  }
  out += "\nFlags:\n";
  for (size_t i = 0; i < flags.size(); ++i)
    out += fmt::format("{:<{}}   {}\n", starts[i], width, flags[i].usage);
  if (!cmd.Commands.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       cmd.Path());
  }
  return out;
}

std::string HelpText(const Command& cmd) {
  // Trailing whitespace goes so that exactly one blank line separates the description from the
  // usage.
  std::string_view desc = trimRight(cmd.LongDesc.empty() ? cmd.ShortDesc : cmd.LongDesc);
  std::string out;
  if (!desc.empty()) {
    out += desc;
    out += "\n\n";
  }
  return out + UsageText(cmd);
}

std::string CompletionCandidates(const Command& root, const std::vector<std::string>& words) {
  std::string cur = words.empty() ? "" : words.back();
  const Command* cmd = &root;
  bool dashdash = false;
  bool want_value = false;
  size_t positionals = 0;
  // The last word is the one under the cursor and is left out; `i + 1` also keeps an empty list
  // from wrapping below zero.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (want_value) {
      want_value = false;
    } else if (!dashdash && w == "--") {
      dashdash = true;
    } else if (!dashdash && IsOptionWord(w)) {
      want_value = TakesNextArg(*cmd, w);
    } else if (const Command* sub = positionals == 0 ? FindSub(*cmd, w) : nullptr;
               sub != nullptr && !sub->Hidden) {
      cmd = sub;
    } else {
      ++positionals;
    }
  }
  if (want_value || cmd->RawArgs) return "";
  std::string out;
  auto offer = [&](const std::string& value, std::string_view desc) {
    if (value.starts_with(cur)) out += value + "\t" + std::string(desc) + "\n";
  };
  if (!dashdash && cur.starts_with("-")) {
    std::vector<FlagEntry> flags = flagEntries(*cmd);
    for (const FlagEntry& f : flags) offer("--" + f.name, f.usage);
    if (cur == "-") {
      for (const FlagEntry& f : flags)
        if (f.shorthand != 0) offer(std::string("-") + f.shorthand, f.usage);
    }
  } else if (positionals == 0) {
    // For the words "completion" and "b" the loop has moved to completion, and only "bash" passes
    // the prefix test in offer.
    for (const Command* c : VisibleSubcommands(*cmd)) offer(c->Name(), c->ShortDesc);
  }
  return out;
}

std::vector<Flag> Flags(const Command& cmd) {
  std::vector<Flag> out;
  for (const FlagEntry& f : flagEntries(cmd)) out.push_back({f.name, f.shorthand, f.text, f.usage});
  return out;
}

}  // namespace tesk::cli
