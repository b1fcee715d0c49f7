/*
 * These tests check the roff helpers on short texts first, then a whole page made from a command
 * tree. RoffText covers escaping, RoffParagraphs and RoffItem the layout around it, and
 * CommandManPage the walk over commands and options. The page is mostly compared by substrings, so
 * text between the checked pieces may change freely.
 */
#include "internal/cli/man.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tesk::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives alpha and leaf a handler, and so a synopsis line; group has none.
int Nothing(Command&, const std::vector<std::string>&) { return 0; }

// A dot or single quote at the start of a line would be read by roff as a request, so "\&" goes
// before it. This holds after each newline too, but not inside a line: "a.b" stays as it is.
TEST(RoffTest, TextRendersAsWritten) {
  const struct {
    const char* text;
    const char* roff;
  } cases[] = {
      {"plain words", "plain words"},
      {"--help and a-b", "\\-\\-help and a\\-b"},
      {"C:\\dir\\n", "C:\\edir\\en"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'quoted' and `ticked`", "\\&\\(aqquoted\\(aq and \\(gaticked\\(ga"},
      {"two\n.lines", "two\n\\&.lines"},
      {"a.b 'mid'", "a.b \\(aqmid\\(aq"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffText(c.text), c.roff) << c.text;
}

// Trailing blanks and blank lines at the end vanish. List items are set without space between
// them, so ".PD 0" comes first and ".PD" restores the spacing afterwards. Lines that begin with a
// tab become an unfilled block, which keeps the double space in "next  line".
TEST(RoffTest, ParagraphsItemsAndExamples) {
  const struct {
    const char* text;
    const char* roff;
  } cases[] = {
      {"One line.", "One line.\n"},
      {"First line  \nsame paragraph.\n\nSecond.\n\n",
       "First line\nsame paragraph.\n.PP\nSecond.\n"},
      {"Removes:\n- Base image\n- .files\n\nWARNING",
       "Removes:\n.PD 0\n.IP \\(bu 2\nBase image\n.IP \\(bu 2\n\\&.files\n.PD\n.PP\nWARNING\n"},
      {"Load it:\n\n\tsource <(app x)\n\tnext  line\n\nThen.",
       "Load it:\n.PP\n.RS 4\n.nf\nsource <(app x)\nnext  line\n.fi\n.RE\n.PP\nThen.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffParagraphs(c.text), c.roff) << c.text;
  // Within a tagged paragraph a new paragraph keeps the indentation.
  EXPECT_EQ(RoffItem("\\fBkey\\fR", "One.\n\nTwo."), ".TP\n\\fBkey\\fR\nOne.\n.IP\nTwo.\n");
}

TEST(ManPageTest, EveryVisibleCommandAndOption) {
  // Both options point at this one string, as only their names and usage matter to the page.
  std::string value;
  Command root{
      .Use = "app", .ShortDesc = "An app", .LongDesc = "App does things.", .Version = "1.2.3"};
  // Has no long description, so the page is expected to show "First" in its place.
  Command alpha{.Use = "alpha <x> [y...]", .ShortDesc = "First", .Run = Nothing};
  Command group{.Use = "group", .ShortDesc = "A group", .LongDesc = "Group of commands."};
  Command leaf{.Use = "leaf", .ShortDesc = "Nested", .LongDesc = "Leaf long.", .Run = Nothing};
  // Registered like the others, but neither its name nor an entry for it may reach the page.
  Command hidden{.Use = "secret", .ShortDesc = "Hidden one", .Run = Nothing, .Hidden = true};
  alpha.Options.push_back(
      {.Name = "name", .Shorthand = 'n', .Usage = "Name to use", .Value = &value});
  leaf.Options.push_back({.Name = "long-only", .Usage = "Only long", .Value = &value});
  group.AddCommand(&leaf);
  for (Command* c : {&alpha, &group, &hidden}) root.AddCommand(c);

  std::string page = CommandManPage(
      root,
      {.Section = 1, .Source = "app 1.2.3", .Manual = "User Commands", .Summary = "does things"},
      {{"EXIT STATUS", "0 on success.\n"}});
  EXPECT_THAT(page, testing::StartsWith(".TH APP 1 \"\" \"app 1.2.3\" \"User Commands\"\n"));
  EXPECT_THAT(page, HasSubstr(".SH NAME\napp \\- does things\n"));
  EXPECT_THAT(page, HasSubstr(".SH DESCRIPTION\nApp does things.\n"));
  // Each visible command under its full usage, with its description and
  // options; the parser's own commands too.
  for (const char* s : {
           // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one entry over three lines
           ".SS\napp alpha <x> [y...]\nFirst\n.TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for "
           "alpha\n"
           ".TP\n\\fB\\-n\\fR, \\fB\\-\\-name\\fR \\fIstring\\fR\nName to use\n",
           ".SS\napp group\nGroup of commands.\n",
           ".SS\napp group leaf\nLeaf long.\n",
           ".TP\n\\fB\\-\\-long\\-only\\fR \\fIstring\\fR\nOnly long\n",
           ".SS\napp help [command]\n",
           ".SS\napp completion\n",
           ".SS\napp completion bash\n",
           ".SS\napp completion zsh\n",
           ".SS\napp completion fish\n",
           ".SS\napp completion powershell\n",
           "\\fBapp alpha\\fR <x> [y...] [flags]\n.br\n",
           "\\fBapp group leaf\\fR [flags]\n",
           ".SH OPTIONS\n.TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for app\n"
           ".TP\n\\fB\\-v\\fR, \\fB\\-\\-version\\fR\nversion for app\n",
           ".SH EXIT STATUS\n0 on success.\n",
       }) {
    // Shows that each piece is present, not where; the order is checked only for the first
    // command, at the end.
    EXPECT_THAT(page, HasSubstr(s));
  }
  EXPECT_THAT(page, Not(HasSubstr("secret")));
  EXPECT_THAT(page, Not(HasSubstr("__complete")));
  // The parser's commands are taken off again.
  EXPECT_EQ(root.Commands.size(), 3u);
  EXPECT_THAT(page, HasSubstr(".SH COMMANDS\n.SS\napp alpha"));  // sorted by name
}

}  // namespace
}  // namespace tesk::cli
