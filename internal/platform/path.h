// Lexical path handling: joining and cleaning without touching the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tesk::platform {

// Lexically cleans a path: collapses "//", drops ".", resolves ".." against
// the element before it, removes a trailing "/"; an empty result becomes ".".
std::string CleanPath(std::string_view path);

// Joins elements with "/" after dropping empty leading ones, then cleans.
// Returns "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

inline std::string JoinPath(std::string_view a, std::string_view b) { return JoinPath({a, b}); }

// The path without its last element ("." when there is none).
std::string DirName(std::string_view path);

}  // namespace tesk::platform
