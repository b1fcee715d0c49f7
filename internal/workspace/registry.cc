#include "internal/workspace/registry.h"

namespace tesk::workspace {

Registry NewRegistry(const std::string& filePath) {
  Registry r;
  r.filePath_ = filePath;
  return r;
}

platform::Result<Registry> Load(const std::string&) { return platform::Fail("registry is not built yet"); }
platform::Result<Workspace> Registry::Register(const std::string&) { return platform::Fail("not built yet"); }
platform::Result<> Registry::Save() const { return platform::Fail("not built yet"); }
std::vector<Workspace> Registry::List() const { return {}; }
std::string Hash(const std::string&) { return ""; }

}  // namespace tesk::workspace
