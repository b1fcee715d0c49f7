/*
 * These tests run Execute over a small in-memory command table and compare its result, stdout and
 * stderr with exact text. Parse empties the shared calls list, captures both streams around
 * Execute and packs the result into an Outcome. The table's subcommands all use Record as handler,
 * which logs the call and returns the shared recordStatus, so a test sees both what ran and what
 * came back. Option values land in strings inside the Table, which is why cases that check them
 * build a new one. The switch test at the end uses its own commands and a lambda instead.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cli/help.h"
#include "internal/cli/scripts.h"

namespace tesk::cli {
namespace {

// What the recording handler saw.
struct Call {
  std::string command;
  std::vector<std::string> args;
};
// Shared by all tests that go through Parse, which empties it first; a check therefore sees the
// calls of the latest Parse only.
std::vector<Call> calls;
// The exit status the recording handler returns.
int recordStatus = 0;

int Record(Command& cmd, const std::vector<std::string>& args) {
  calls.push_back({cmd.Name(), args});
  return recordStatus;
}

// A small command table exercising every feature of the parser.
struct Table {
  // Options hold the addresses of these strings, and root holds the addresses of the commands
  // below, so a Table has to stay where it was built while it is in use.
  std::string name_value;
  std::string count_value;
  std::string long_value;
  // The trailing blanks and newlines are deliberate input: help must trim them and leave exactly
  // one blank line before the usage. With no Run, the bare program prints its help.
  Command root{.Use = "app",
               .ShortDesc = "An app",
               .LongDesc = "App does things.  \n\n",
               .Version = "1.2.3"};
  Command alpha{.Use = "alpha", .ShortDesc = "First", .Run = Record};
  // MinArgs makes a call without positionals fail, which lets the tests show that help is answered
  // before that rule applies.
  Command beta{.Use = "beta <x> [y...]",
               .ShortDesc = "Second",
               .LongDesc = "Beta long.\n",
               .Run = Record,
               .MinArgs = 1};
  Command gamma{.Use = "gamma", .ShortDesc = "Third", .LongDesc = "Gamma.", .Run = Record};
  Command delta{.Use = "delta-subcommand", .ShortDesc = "Fourth", .Run = Record};
  Command compose{.Use = "compose", .ShortDesc = "Fifth", .Run = Record};

  Table() {
    beta.Options.push_back(
        {.Name = "name", .Shorthand = 'n', .Usage = "Name to use", .Value = &name_value});
    // Registered before count, yet kGammaUsage lists count first: the expected order is by option
    // name, not by registration.
    gamma.Options.push_back({.Name = "long-only", .Usage = "Only long", .Value = &long_value});
    gamma.Options.push_back(
        {.Name = "count", .Shorthand = 'c', .Usage = "How many", .Value = &count_value});
    // Usage text sorts the commands by name, but suggestions keep this order, so changing it
    // changes the expected "Did you mean this?" lists. ParserCommandsAreAttachedOnlyDuringTheCall
    // also relies on compose being last.
    for (Command* c : {&alpha, &beta, &gamma, &delta, &compose}) root.AddCommand(c);
  }
};

// On failure status is -1, which none of the handlers here return; on success error is empty.
struct Outcome {
  bool ok;
  int status;  // Execute's value when ok
  std::string error;
  std::string out;
  std::string err;
};

Outcome Parse(Table& t, const std::vector<std::string>& args) {
  calls.clear();
  // Both captures start before Execute and must end before the next Parse, because googletest
  // allows only one active capture per stream.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = Execute(t.root, args);
  Outcome o{r.has_value(), r.value_or(-1), r ? "" : r.error().Message,
            testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return o;
}

// Only five of these commands are in the Table; completion and help are added by the parser and
// sorted in among them. The longest name, delta-subcommand with 16 letters, sets the description
// column.
const char* kRootUsage =
    "Usage:\n"
    "  app [command]\n"
    "\n"
    "Available Commands:\n"
    "  alpha            First\n"
    "  beta             Second\n"
    "  completion       Generate the autocompletion script for the specified shell\n"
    "  compose          Fifth\n"
    "  delta-subcommand Fourth\n"
    "  gamma            Third\n"
    "  help             Help about any command\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for app\n"
    "  -v, --version   version for app\n"
    "\n"
    "Use \"app [command] --help\" for more information about a command.\n";

// An option without a shorthand is indented by four more columns, the width of "-c, ", so the long
// names line up. The word "string" marks an option that takes a value.
const char* kGammaUsage =
    "Usage:\n"
    "  app gamma [flags]\n"
    "\n"
    "Flags:\n"
    "  -c, --count string       How many\n"
    "  -h, --help               help for gamma\n"
    "      --long-only string   Only long\n";

const char* kBetaUsage =
    "Usage:\n"
    "  app beta <x> [y...] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help          help for beta\n"
    "  -n, --name string   Name to use\n";

TEST(HelpTest, LayoutOfTopLevelAndLeafCommands) {
  Table t;
  // The parser's own commands are listed while Execute runs.
  EXPECT_EQ(Parse(t, {"-h"}).out, std::string("App does things.\n\n") + kRootUsage);
  // HelpText is called here outside Execute, so it has to find "app" through the parent that
  // AddCommand set. It also lists -h, which is not in the command's own Options.
  EXPECT_EQ(HelpText(t.gamma), std::string("Gamma.\n\n") + kGammaUsage);
  EXPECT_EQ(HelpText(t.beta), std::string("Beta long.\n\n") + kBetaUsage);
  // Without a long description the summary stands in.
  EXPECT_EQ(HelpText(t.alpha),
            "First\n\nUsage:\n  app alpha [flags]\n\nFlags:\n  -h, --help   help for alpha\n");
}

TEST(HelpTest, PrintedOnRequestWithoutRunningTheHandler) {
  Table t;
  const std::string root_help = std::string("App does things.\n\n") + kRootUsage;
  const std::string beta_help = std::string("Beta long.\n\n") + kBetaUsage;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // In "-hv" help wins over the version. Words after the topic are ignored, as "help beta extra"
  // shows, and an unknown topic is no error: the message goes to stdout, followed by the root
  // usage, with status 0.
  const Case cases[] = {
      {{}, root_help},
      {{"-h"}, root_help},
      {{"--help"}, root_help},
      {{"-hv"}, root_help},
      {{"help"}, root_help},
      {{"help", "beta"}, beta_help},
      {{"help", "beta", "extra"}, beta_help},
      {{"beta", "-h"}, beta_help},  // help before the argument rule
      {{"beta", "x", "--help"}, beta_help},
      {{"beta", "x", "-n", "v", "-h", "y"}, beta_help},
      {{"-h", "beta"}, beta_help},  // options before the word belong to the subcommand
      {{"beta", "--help=true"}, beta_help},
      {{"help", "nosuch"}, std::string("Unknown help topic \"nosuch\"\n") + kRootUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = Parse(t, c.args);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(calls.empty());
  }
}

TEST(ExecuteTest, VersionOnlyOnTheTopLevelCommand) {
  Table t;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-v"}, {"--version"}, {"--version=1"}}) {
    Outcome o = Parse(t, args);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.out, "app version 1.2.3\n");
    EXPECT_EQ(o.err, "");
  }
  // The version option is not inherited: below the top level both spellings are unknown options.
  Outcome o = Parse(t, {"gamma", "--version"});
  EXPECT_EQ(o.error, "unknown flag: --version");
  o = Parse(t, {"gamma", "-v"});
  EXPECT_EQ(o.error, "unknown shorthand flag: 'v' in -v");
  EXPECT_TRUE(calls.empty());
}

TEST(ExecuteTest, DispatchesPositionalsAndOptionValues) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> positionals;
    std::string name;  // value of beta's --name afterwards
  };
  // A value is split off at the first "=", so "--name=a=b" gives "a=b". In "-hn v p --help=false"
  // the h asks for help, n ends the cluster and takes "v", and the later false withdraws the
  // request, so beta runs with "p". Only the first "--" ends the options; a second one is a
  // positional, as a lone "-" is.
  const Case cases[] = {
      {{"alpha"}, "alpha", {}, ""},
      {{"alpha", "x", "-", "y"}, "alpha", {"x", "-", "y"}, ""},
      {{"beta", "--name", "v", "p"}, "beta", {"p"}, "v"},
      {{"beta", "p", "--name=v"}, "beta", {"p"}, "v"},
      {{"beta", "p", "--name=a=b"}, "beta", {"p"}, "a=b"},
      {{"beta", "-nv", "p"}, "beta", {"p"}, "v"},
      {{"beta", "-n=v", "p"}, "beta", {"p"}, "v"},
      {{"beta", "-n", "v", "p"}, "beta", {"p"}, "v"},
      {{"beta", "-hn", "v", "p", "--help=false"}, "beta", {"p"}, "v"},
      {{"beta", "-n", "a", "p", "--name", "b"}, "beta", {"p"}, "b"},  // last value wins
      {{"beta", "--name=", "p"}, "beta", {"p"}, ""},
      {{"beta", "-n", "--", "p"}, "beta", {"p"}, "--"},  // a value is taken as it is
      {{"beta", "--", "-n", "x", "--help"}, "beta", {"-n", "x", "--help"}, ""},
      {{"beta", "p", "--", "--", "-"}, "beta", {"p", "--", "-"}, ""},
      {{"-n", "v", "beta", "p"}, "", {}, ""},  // unknown command "v": -n is no option of app
      {{"--", "alpha", "-h"}, "alpha", {"-h"}, ""},
      {{"help", "--", "alpha"}, "", {}, ""},  // prints help, runs nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new table for each case, since name_value would otherwise keep the "v" of an earlier case
    // where an empty value is expected.
    Table t;
    Outcome o = Parse(t, c.args);
    // An empty command marks a case that must run no handler; its output is not compared.
    if (c.command.empty()) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, c.command);
    EXPECT_EQ(calls[0].args, c.positionals);
    EXPECT_EQ(t.name_value, c.name);
  }
}

// The handler's value is the exit status Execute hands back, whatever it is;
// help and the version, which run no handler, give 0.
TEST(ExecuteTest, ReturnsTheHandlersExitStatus) {
  for (int status : {0, 1, 3, 130, 255}) {
    Table t;
    recordStatus = status;
    Outcome o = Parse(t, {"alpha"});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.status, status);
    EXPECT_EQ(calls.size(), 1u);
    // recordStatus still holds the case's value here, so a 0 for the nonzero cases shows that help
    // did not pass on a handler's status.
    o = Parse(t, {"alpha", "-h"});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(calls.empty());
  }
  // The variable is global, so it is put back for the tests that run later.
  recordStatus = 0;
}

TEST(ExecuteTest, OptionErrorsReportTextAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    const char* usage;
  };
  // In "---c" the name is "-c", which is unknown, although gamma has a c. A shorthand letter is a
  // whole UTF-8 character, so the two bytes C3 A9 are reported together. For "beta --name x" the x
  // is used up as the value, which leaves 0 positionals.
  const Case cases[] = {
      {{"gamma", "--bogus"}, "unknown flag: --bogus", kGammaUsage},
      {{"gamma", "x", "--bogus=1", "y"}, "unknown flag: --bogus", kGammaUsage},
      {{"gamma", "---c"}, "unknown flag: ---c", kGammaUsage},
      {{"gamma", "-xy"}, "unknown shorthand flag: 'x' in -xy", kGammaUsage},
      {{"gamma", "-hx"}, "unknown shorthand flag: 'x' in -hx", kGammaUsage},  // the error wins
      {{"gamma", "-'"}, "unknown shorthand flag: '\\'' in -'", kGammaUsage},
      {{"gamma", "-\xC3\xA9"}, "unknown shorthand flag: '\xC3\xA9' in -\xC3\xA9", kGammaUsage},
      // A byte that starts no valid UTF-8 sequence is a letter of its own.
      {{"gamma", "-\xC0\x80"}, "unknown shorthand flag: '\xC0' in -\xC0\x80", kGammaUsage},
      {{"gamma", "-c"}, "flag needs an argument: 'c' in -c", kGammaUsage},
      {{"gamma", "-hc"}, "flag needs an argument: 'c' in -hc", kGammaUsage},
      {{"gamma", "--count"}, "flag needs an argument: --count", kGammaUsage},
      {{"gamma", "--long-only"}, "flag needs an argument: --long-only", kGammaUsage},
      {{"gamma", "--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax",
       kGammaUsage},
      {{"beta"}, "requires at least 1 arg(s), only received 0", kBetaUsage},
      {{"beta", "--name", "x"}, "requires at least 1 arg(s), only received 0", kBetaUsage},
      {{"beta", "--"}, "requires at least 1 arg(s), only received 0", kBetaUsage},
      {{"--bogus"}, "unknown flag: --bogus", kRootUsage},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", kRootUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Table t;
    Outcome o = Parse(t, c.args);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.out, "");
    // The usage text already ends in a newline, so the one added here leaves a blank line after
    // it.
    EXPECT_EQ(o.err, "Error: " + c.error + "\n" + c.usage + "\n");
    EXPECT_TRUE(calls.empty());
  }
}

TEST(ExecuteTest, UnknownCommandWithSuggestions) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
    std::string suggestions;
  };
  // A suggestion needs a matching prefix or an edit distance of at most 2, ignoring case. "delta"
  // gets beta by distance (d to b, l dropped) and delta-subcommand by prefix. "gxmmx" differs from
  // gamma in two letters, "gxxmx" in three. In the "--name" case the unknown command x is reported
  // rather than the unknown option before it.
  const Case cases[] = {
      {{"nosuch"}, "nosuch", ""},
      {{"alp"}, "alp", "\talpha\n"},            // prefix
      {{"ALPHA"}, "ALPHA", "\talpha\n"},        // case ignored
      {{"gamna", "-h"}, "gamna", "\tgamma\n"},  // distance 1; help does not rescue it
      {{"bta"}, "bta", "\tbeta\n"},             // distance 1
      {{"xeta"}, "xeta", "\tbeta\n"},
      {{"gxmmx"}, "gxmmx", "\tgamma\n"},  // distance 2
      {{"gxxmx"}, "gxxmx", ""},           // distance 3
      {{"hel"}, "hel", ""},               // the help command is never suggested
      {{"COMPL"}, "COMPL", "\tcompletion\n"},
      {{"a"}, "a", "\talpha\n"},
      {{"delta"}, "delta", "\tbeta\n\tdelta-subcommand\n"},  // registration order
      {{"comp"}, "comp", "\tcompose\n\tcompletion\n"},       // completion last
      {{"--name", "x", "a\"b"}, "x", ""},
      {{"-h", "--", "-v"}, "-v", ""},
      {{"__complet"}, "__complet", ""},  // hidden commands stay hidden
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Table t;
    Outcome o = Parse(t, c.args);
    std::string text = "unknown command \"" + c.word + "\" for \"app\"";
    // Each suggestion ends in a newline, so stderr shows a blank line before the "Run" hint when
    // there are any.
    if (!c.suggestions.empty()) text += "\n\nDid you mean this?\n" + c.suggestions;
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, text);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + text + "\nRun 'app --help' for usage.\n");
  }
  Table t;
  Outcome o = Parse(t, {"compl"});
  EXPECT_EQ(o.error, "unknown command \"compl\" for \"app\"\n\nDid you mean this?\n\tcompletion\n");
  // Outside the loop because the loop pastes the word in unescaped, while the parser escapes
  // quotes and backslashes.
  o = Parse(t, {"a\"b\\"});
  EXPECT_EQ(o.error, "unknown command \"a\\\"b\\\\\" for \"app\"");
}

TEST(ExecuteTest, CompletionCommandTree) {
  Table t;
  Outcome o = Parse(t, {"completion"});
  EXPECT_TRUE(o.ok);
  EXPECT_TRUE(
      o.out.starts_with("Generate the autocompletion script for app for the specified shell.\n"))
      << o.out;
  // A substring search, since the introductory text before the usage is only checked by its first
  // line.
  EXPECT_NE(
      o.out.find("Usage:\n  app completion [command]\n\nAvailable Commands:\n"
                 "  bash        Generate the autocompletion script for bash\n"
                 "  fish        Generate the autocompletion script for fish\n"
                 "  powershell  Generate the autocompletion script for powershell\n"
                 "  zsh         Generate the autocompletion script for zsh\n\n"
                 "Flags:\n  -h, --help   help for completion\n\n"
                 "Use \"app completion [command] --help\" for more information about a command.\n"),
      std::string::npos)
      << o.out;
  EXPECT_EQ(Parse(t, {"completion", "-h"}).out, o.out);
  EXPECT_EQ(Parse(t, {"help", "completion"}).out, o.out);

  // Each script registers itself for the program's name.
  const std::pair<std::string, std::string> registrations[] = {
      {"bash", "complete -o default -F __app_complete app\n"},
      {"zsh", "compdef _app app\n"},
      {"fish", "complete -c app -f -a '(__app_complete)'\n"},
      {"powershell", "Register-ArgumentCompleter -CommandName 'app' -Native"},
  };
  for (const auto& [shell, registration] : registrations) {
    o = Parse(t, {"completion", shell});
    EXPECT_TRUE(o.ok);
    // The script printed during Execute must equal the one built directly from the root, when the
    // parser's own commands are not attached.
    EXPECT_EQ(o.out, CompletionScript(t.root, shell));
    EXPECT_NE(o.out.find("__complete"), std::string::npos) << shell;
    EXPECT_NE(o.out.find(registration), std::string::npos) << shell;
    // A leftover marker would mean that the program's name was not filled in everywhere.
    EXPECT_EQ(o.out.find("@NAME@"), std::string::npos) << shell;
    o = Parse(t, {"help", "completion", shell});
    EXPECT_TRUE(
        o.out.starts_with("Generate the autocompletion script for the " + shell + " shell.\n"));
    EXPECT_NE(o.out.find("Usage:\n  app completion " + shell + " [flags]\n"), std::string::npos);
  }

  // bash, fish and zsh are each two edits from "tcsh": for zsh, t becomes z and c is dropped.
  // powershell is too far away.
  o = Parse(t, {"completion", "tcsh"});
  EXPECT_EQ(o.error,
            "unknown command \"tcsh\" for \"app completion\"\n\nDid you mean "
            "this?\n\tbash\n\tfish\n\tzsh\n");
  EXPECT_EQ(o.err, "Error: " + o.error + "\nRun 'app completion --help' for usage.\n");
}

TEST(ExecuteTest, CompletionCandidates) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const std::string all =
      "alpha\tFirst\nbeta\tSecond\n"
      "completion\tGenerate the autocompletion script for the specified shell\ncompose\tFifth\n"
      "delta-subcommand\tFourth\ngamma\tThird\nhelp\tHelp about any command\n";
  // The last word is the one being completed and the words before it set the context; no words
  // count as one empty word. After "--count" the next word is a value, so nothing is offered even
  // for "-", but once "-c 1" is complete, options are offered again. A "--" in gamma stops option
  // candidates.
  const Case cases[] = {
      {{}, all},
      {{""}, all},
      {{"-h", ""}, all},
      {{"--", ""}, all},
      {{"g"}, "gamma\tThird\n"},
      {{"x"}, ""},
      {{"--"}, "--help\thelp for app\n--version\tversion for app\n"},
      {{"-"},
       "--help\thelp for app\n--version\tversion for app\n-h\thelp for app\n-v\tversion for app\n"},
      {{"gamma", "--c"}, "--count\tHow many\n"},
      {{"gamma", "x", "--l"}, "--long-only\tOnly long\n"},
      {{"gamma", "--count", ""}, ""},  // the option's value
      {{"gamma", "--count", "-"}, ""},
      {{"gamma", "-c", "1", "--l"}, "--long-only\tOnly long\n"},
      {{"gamma", "--", "--l"}, ""},
      {{"gamma", ""}, ""},  // gamma has no subcommands
      {{"completion", "f"}, "fish\tGenerate the autocompletion script for fish\n"},
      {{"nosuch", "a"}, ""},
      {{"__complete", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Table t;
    // Everything after this word is data to complete: "-h" among the words does not print help.
    std::vector<std::string> args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Outcome o = Parse(t, args);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

TEST(ExecuteTest, ParserCommandsAreAttachedOnlyDuringTheCall) {
  Table t;
  Parse(t, {"help"});
  Parse(t, {"alpha"});
  // An assertion that stops the test, because the next line indexes the fifth entry.
  ASSERT_EQ(t.root.Commands.size(), 5u);
  EXPECT_EQ(t.root.Commands[4], &t.compose);
  EXPECT_EQ(t.alpha.Path(), "app alpha");
}

}  // namespace
}  // namespace tesk::cli

namespace tesk::cli {
namespace {

// A switch takes no argument: the word after it stays positional, and
// "=VALUE" sets it from a boolean text.
TEST(SwitchTest, SetsWithoutTakingTheNextWord) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool on;
    std::vector<std::string> positionals;
  };
  const Case cases[] = {
      {{"run", "--copy", "make"}, true, true, {"make"}},
      {{"run", "make", "--copy"}, true, true, {"make"}},
      {{"run", "--copy=false", "make"}, true, false, {"make"}},
      {{"run", "-k", "make"}, true, true, {"make"}},
      {{"run", "--", "--copy"}, true, false, {"--copy"}},
      {{"run", "--copy=maybe", "make"}, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The option and the handler refer to these two variables, so they are declared before the
    // commands and start anew for each case.
    bool on = false;
    std::vector<std::string> seen;
    Command root{.Use = "app"};
    Command run{.Use = "run", .Run = [&](Command&, const std::vector<std::string>& args) {
                  seen = args;
                  return 0;
                }};
    // Setting Flag instead of Value is what makes this option a switch.
    run.Options.push_back({.Name = "copy", .Shorthand = 'k', .Usage = "Copy", .Flag = &on});
    root.AddCommand(&run);
    testing::internal::CaptureStderr();
    auto r = Execute(root, c.args);
    // The capture ends before the assertion below, which could leave the test early and keep
    // stderr captured for later tests.
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(on, c.on);
    EXPECT_EQ(seen, c.positionals);
    // No "string" follows the name, unlike for an option with a value.
    EXPECT_NE(UsageText(run).find("  -k, --copy   Copy\n"), std::string::npos) << UsageText(run);
    // After a switch the next word is not its value: options are offered.
    EXPECT_NE(CompletionCandidates(root, {"run", "--copy", "--"}).find("--copy\t"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tesk::cli
