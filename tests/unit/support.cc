#include "tests/unit/support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/files.h"

namespace tesk::test {
namespace {

// Every path variable InitPaths computes.
std::string* const kPathVars[] = {
    &config::DataDir,         &config::StateDir,
    &config::CacheDir,        &config::ConfigDir,
    &config::BaseImage,       &config::VMRunner,
    &config::Overlay,         &config::PIDFile,
    &config::SSHPortFile,     &config::SerialLog,
    &config::WorkspacesFile,  &config::QMPSocket,
    &config::KnownHostsFile,  &config::UserFlake,
    &config::ConfigFile,      &config::CargoHome,
    &config::CargoTarget,     &config::PnpmStore,
    &config::Sccache,         &config::HostOpencodeConfig,
    &config::RegistryLock,    &config::VMLock,
    &config::BootLock,        &config::SSHControlSocket,
    &config::SSHMasterLock,   &config::LoginKeyDir,
    &config::LoginKey,        &config::LoginKeyPub,
    &config::LoginRecordFile,
};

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
    std::string p = dir + "/" + name;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subdirs.push_back(p);
  }
  ::closedir(d);
  for (const std::string& p : subdirs) makeWritable(p);
}

// Restores the path variables after each test.
class PathRestorer : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { saved_ = std::make_unique<SavedPaths>(); }
  void OnTestEnd(const ::testing::TestInfo&) override { saved_.reset(); }
  std::unique_ptr<SavedPaths> saved_;
};

const bool kRestorerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PathRestorer);
  return true;
}();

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
  if (auto r = platform::RemoveAll(path_); !r) ADD_FAILURE() << r.error().message;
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

SavedPaths::SavedPaths() {
  for (const std::string* v : kPathVars) values_.push_back(*v);
}

SavedPaths::~SavedPaths() {
  for (size_t i = 0; i < values_.size(); ++i) *kPathVars[i] = values_[i];
}

}  // namespace tesk::test
