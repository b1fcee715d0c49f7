#include "internal/cli/man.h"

#include <fmt/format.h>

#include <cctype>

#include "internal/cli/help.h"
#include "internal/cli/lookup.h"
#include "internal/platform/strings.h"

namespace tesk::cli {
namespace {

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One line of text, escaped; a line that would start with a control
// character starts with the zero-width \& instead.
std::string escapeLine(std::string_view line) {
  std::string out;
  if (line.starts_with('.') || line.starts_with('\'')) out += "\\&";
  for (char c : line) {
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// paragraphs as RoffParagraphs says, each after the first started by
// `breakMacro`: .PP at the left margin, .IP within a tagged paragraph.
std::string paragraphs(std::string_view text, std::string_view breakMacro) {
  std::string out;
  bool inParagraph = false;  // a line has been written since the last blank one
  bool example = false;      // inside an example block
  bool list = false;         // inside a run of items, set without space between
  bool first = true;
  auto endBlock = [&] {
    if (example) out += ".fi\n.RE\n";
    if (list) out += ".PD\n";
    example = list = false;
  };
  for (std::string_view raw : platform::SplitLines(text)) {
    std::string_view line = trimRight(raw);
    if (line.empty()) {
      endBlock();
      inParagraph = false;
      continue;
    }
    const bool exampleLine = line.starts_with('\t');
    const bool itemLine = line.starts_with("- ");
    if (example != exampleLine || list != itemLine) endBlock();
    if (!inParagraph && !first) out += std::string(breakMacro) + "\n";
    first = false;
    inParagraph = true;
    if (exampleLine) {
      if (!example) out += ".RS 4\n.nf\n";
      example = true;
      out += escapeLine(line.substr(1)) + "\n";
    } else if (itemLine) {
      if (!list) out += ".PD 0\n";
      list = true;
      out += ".IP \\(bu 2\n" + escapeLine(line.substr(2)) + "\n";
    } else {
      out += escapeLine(line) + "\n";
    }
  }
  endBlock();
  return out;
}

// The usage of `cmd` with the names of the commands above it.
std::string fullUse(const Command& cmd) {
  return cmd.Parent == nullptr ? cmd.Use : cmd.Parent->Path() + " " + cmd.Use;
}

std::string flagTag(const Flag& f) {
  std::string tag;
  if (f.Shorthand != 0) tag = RoffBold(std::string("-") + f.Shorthand) + ", ";
  tag += RoffBold("--" + f.Name);
  if (f.TakesValue) tag += " \\fIstring\\fR";
  return tag;
}

std::string flagItems(const Command& cmd) {
  std::string out;
  for (const Flag& f : Flags(cmd)) out += RoffItem(flagTag(f), f.Usage);
  return out;
}

std::string description(const Command& cmd) {
  return RoffParagraphs(cmd.LongDesc.empty() ? cmd.ShortDesc : cmd.LongDesc);
}

// The synopsis lines of `cmd` and the commands below it: one per command
// that runs something.
void synopsisLines(const Command& cmd, std::string& out) {
  for (const Command* c : VisibleSubcommands(cmd)) {
    if (c->Run != nullptr) {
      std::string use = fullUse(*c);
      std::string path = c->Path();
      out += RoffBold(path) + RoffText(use.substr(path.size())) + " [" + RoffText("flags") +
             "]\n.br\n";
    }
    synopsisLines(*c, out);
  }
}

void commandSections(const Command& cmd, std::string& out) {
  for (const Command* c : VisibleSubcommands(cmd)) {
    out += ".SS\n" + RoffText(fullUse(*c)) + "\n";
    out += description(*c);
    out += flagItems(*c);
    commandSections(*c, out);
  }
}

}  // namespace

std::string RoffText(std::string_view text) {
  std::string out;
  std::vector<std::string_view> all = platform::SplitLines(text);
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out += "\n";
    out += escapeLine(all[i]);
  }
  return out;
}

std::string RoffParagraphs(std::string_view text) { return paragraphs(text, ".PP"); }

std::string RoffItem(std::string_view tag, std::string_view body) {
  return fmt::format(".TP\n{}\n{}", tag, paragraphs(body, ".IP"));
}

std::string RoffBold(std::string_view text) { return "\\fB" + RoffText(text) + "\\fR"; }

std::string ManHeader(std::string_view name, const ManInfo& info) {
  std::string title(name);
  for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // No date: the page is the same for every build of one version. No
  // hyphenation and a ragged right edge keep option names whole.
  return fmt::format(".TH {} {} \"\" \"{}\" \"{}\"\n.nh\n.ad l\n.SH NAME\n{} \\- {}\n", title,
                     info.Section, info.Source, info.Manual, RoffText(name),
                     RoffText(info.Summary));
}

std::string CommandManPage(Command& root, const ManInfo& info,
                           const std::vector<ManSection>& sections) {
  std::string out;
  WithParserCommands(root, [&](const Command& tree) {
    out = ManHeader(tree.Name(), info);
    out += ".SH SYNOPSIS\n";
    out += RoffBold(tree.Name()) + " [" + RoffText("flags") + "]\n.br\n";
    synopsisLines(tree, out);
    out += ".SH DESCRIPTION\n" + description(tree);
    out += ".SH OPTIONS\n" + flagItems(tree);
    if (!VisibleSubcommands(tree).empty()) {
      out += ".SH COMMANDS\n";
      commandSections(tree, out);
    }
  });
  for (const ManSection& s : sections) out += ".SH " + RoffText(s.Title) + "\n" + s.Body;
  return out;
}

}  // namespace tesk::cli
