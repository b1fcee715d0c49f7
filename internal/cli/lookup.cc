/*
 * Answers read-only questions about the command tree and the shape of option words for the parser,
 * help and completion. Returned pointers lead into the tree, so they hold only as long as the
 * commands and their option lists stay unchanged.
 */
#include "internal/cli/lookup.h"

#include <algorithm>

#include "internal/platform/utf8.h"

namespace tesk::cli {

// "--" passes this test too, so callers check for it first.
bool IsOptionWord(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

const Command& RootOf(const Command& cmd) {
  const Command* c = &cmd;
  while (c->Parent != nullptr) c = c->Parent;
  return *c;
}

bool HasVersion(const Command& cmd) { return cmd.Parent == nullptr && !cmd.Version.empty(); }

const Option* FindLong(const Command& cmd, std::string_view name) {
  for (const Option& o : cmd.Options)
    if (o.Name == name) return &o;
  return nullptr;
}

const Option* FindShort(const Command& cmd, std::string_view letter) {
  // Shorthand is one char, so a multi-byte character can never match.
  if (letter.size() != 1) return nullptr;
  for (const Option& o : cmd.Options)
    if (o.Shorthand != 0 && o.Shorthand == letter[0]) return &o;
  return nullptr;
}

// Finds hidden commands as well; callers that must not show them test Hidden themselves.
Command* FindSub(const Command& cmd, std::string_view name) {
  for (Command* c : cmd.Commands)
    if (c->Name() == name) return c;
  return nullptr;
}

std::vector<const Command*> VisibleSubcommands(const Command& cmd) {
  std::vector<const Command*> subs;
  for (const Command* c : cmd.Commands)
    if (!c->Hidden) subs.push_back(c);
  std::stable_sort(subs.begin(), subs.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return subs;
}

size_t CharLen(std::string_view s, size_t i) {
  // The floor of 1 keeps loops that step by this length moving.
  return std::max<size_t>(platform::DecodeUTF8(s.substr(i)), 1);
}

bool TakesNextArg(const Command& cmd, std::string_view a) {
  if (a.starts_with("--")) {
    std::string_view name = a.substr(2);
    const Option* opt = FindLong(cmd, name);
    return name.find('=') == std::string_view::npos && opt != nullptr && opt->Flag == nullptr;
  }
  std::string_view cluster = a.substr(1);
  for (size_t j = 0; j < cluster.size();) {
    size_t n = CharLen(cluster, j);
    std::string_view letter = cluster.substr(j, n);
    if (letter == "h" || (letter == "v" && HasVersion(cmd))) {
      if (j + n < cluster.size() && cluster[j + n] == '=') return false;
    } else if (const Option* opt = FindShort(cmd, letter); opt != nullptr && opt->Flag == nullptr) {
      // With a text option "o", "-o" waits for the next argument, while "-ofile" already holds its
      // value.
      return j + n == cluster.size();
    } else {
      return false;
    }
    j += n;
  }
  return false;
}

}  // namespace tesk::cli
