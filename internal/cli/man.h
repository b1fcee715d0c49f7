// Manual pages in roff (the man macros) from the command tree: the page of
// a program lists every visible command with its usage, description and
// options, the parser's own commands included, and the sections the
// caller adds. The roff helpers turn plain text into roff for those.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/cli.h"

namespace tesk::cli {

struct ManSection {
  std::string Title;  // "FILES", "EXIT STATUS", ...
  std::string Body;   // roff, made with the helpers below
};

struct ManInfo {
  int Section = 1;
  std::string Source;   // the page footer's source, "tesk 1.0"
  std::string Manual;   // the page header's manual, "User Commands"
  std::string Summary;  // the NAME line after the dash
};

// Plain text as roff text lines: backslashes, hyphens, quotes and a control
// character at the start of a line escaped, so that it renders as written.
std::string RoffText(std::string_view text);

// Plain text of paragraphs as roff: paragraphs apart by blank lines, each
// filled; a line starting "- " is a bulleted item, a line starting with a
// tab an example kept as it is.
std::string RoffParagraphs(std::string_view text);

// A tagged paragraph: `tag` (roff) above the plain text `body`, indented.
std::string RoffItem(std::string_view tag, std::string_view body);

// `text` in bold, as roff.
std::string RoffBold(std::string_view text);

// The page header and the NAME section of the page `name`.
std::string ManHeader(std::string_view name, const ManInfo& info);

// The manual page of the program `root`: NAME, SYNOPSIS, DESCRIPTION,
// OPTIONS, COMMANDS, then `sections`. The parser's own commands are
// attached for the call, as Execute attaches them.
std::string CommandManPage(Command& root, const ManInfo& info,
                           const std::vector<ManSection>& sections);

}  // namespace tesk::cli
