// QEMU's comma-separated option syntax.
#include "internal/vm/qemu_option.h"

#include <string>
#include <string_view>
#include <vector>

namespace tesk::vm {

// QEMU's option syntax ends a value at a comma; ",," stands for one. Without
// this a directory name or a tag with a comma would keep the VM from
// starting, or add options of its own.
std::string OptionValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

std::vector<std::string> OptionItems(std::string_view option) {
  std::vector<std::string> items(1);
  for (size_t i = 0; i < option.size(); ++i) {
    if (option[i] != ',') {
      items.back() += option[i];
    } else if (i + 1 < option.size() && option[i + 1] == ',') {
      items.back() += ',';
      ++i;
    } else {
      items.emplace_back();
    }
  }
  return items;
}

}  // namespace tesk::vm
