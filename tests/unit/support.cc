#include "tests/unit/support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/platform/dirs.h"

namespace tesk::test {
namespace {

// Makes everything below the directory writable again, so that it can be
// removed after a test took permissions away.
void makeWritable(const std::string& dir) {
  ::chmod(dir.c_str(), 0700);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    std::string p = dir;
    p.append("/").append(name);
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subdirs.push_back(p);
  }
  ::closedir(d);
  for (const std::string& p : subdirs) makeWritable(p);
}

}  // namespace

ScratchDir::ScratchDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("mkdtemp " + tmpl).c_str());
    std::abort();
  }
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  makeWritable(path_);
  if (auto r = platform::RemoveAll(path_); !r) ADD_FAILURE() << r.error().Message;
}

ScopedEnv::ScopedEnv(std::string_view name, std::optional<std::string_view> value) {
  save(name);
  if (value) {
    ::setenv(std::string(name).c_str(), std::string(*value).c_str(), 1);
  } else {
    ::unsetenv(std::string(name).c_str());
  }
}

ScopedEnv::ScopedEnv(std::initializer_list<std::string_view> unset) {
  for (std::string_view name : unset) {
    save(name);
    ::unsetenv(std::string(name).c_str());
  }
}

void ScopedEnv::save(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  saved_.emplace_back(std::string(name), v ? std::optional<std::string>(v) : std::nullopt);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

config::Paths PathsUnder(std::string_view home) {
  ScopedEnv base{"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
  ScopedEnv homeEnv("HOME", home);
  return config::PathsFromEnvironment();
}

}  // namespace tesk::test
