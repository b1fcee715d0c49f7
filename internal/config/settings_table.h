// The documented keys of the `vm` table of tesk.toml: each key's kind of
// value, its default as written in the file, and what it sets. The manual
// page tesk.toml(5) is generated from this table; a unit test holds it equal
// to the keys the settings reader takes (Keys in config.h).
#pragma once

#include <span>
#include <string_view>

namespace tesk::config {

struct Setting {
  std::string_view Key;
  std::string_view Kind;         // the kind of value, as a reader names it
  std::string_view Default;      // the default, as a TOML value
  std::string_view Description;  // one paragraph of plain text
};

// Every key of the `vm` table, in the order the manual lists them.
std::span<const Setting> Settings();

}  // namespace tesk::config
