// The settings loader's rewrite of a TOML document into ASCII text.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tesk::config {

// toml++ 3.3's Unicode character tests reach __builtin_unreachable for many
// non-ASCII code points, which its parser feeds them in string escapes, error
// paths and elsewhere. So the parser is given ASCII text only: non-ASCII
// characters in strings become \u escapes (literal strings are rewritten as
// basic strings to allow that), in comments they become "?", and anywhere
// else, where TOML does not allow them, they are an error. Lines stay as they
// are, so the parser's line numbers still hold.
// Errors name the line and column of the offending character.
platform::Result<std::string> ToASCII(std::string_view text);

}  // namespace tesk::config
