// Helpers shared by the unit tests: a scratch directory, environment variables
// set or unset for a scope, and a path layout of a test's own.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/paths.h"

namespace tesk::test {

// A fresh directory under $TMPDIR (default /tmp), removed with its contents
// (read-only directories included) when the object goes away.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "tesk-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of an entry inside the directory.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Sets (or, with std::nullopt, unsets) environment variables and puts the
// previous values back when the object goes away.
class ScopedEnv {
 public:
  ScopedEnv(std::string_view name, std::optional<std::string_view> value);
  // Unsets every named variable for the scope.
  explicit ScopedEnv(std::initializer_list<std::string_view> unset);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void save(std::string_view name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The layout tesk computes for HOME = `home` with no XDG base directory set
// (XDG_RUNTIME_DIR aside), without changing the environment.
config::Paths PathsUnder(std::string_view home);

}  // namespace tesk::test
