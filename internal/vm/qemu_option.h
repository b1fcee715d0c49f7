// QEMU's comma-separated option syntax, which the argument vector of a boot
// is written in and the run state reads back from a running QEMU's command
// line, and the two ways a QEMU shares a directory. Depends on nothing of
// the VM layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesk::vm {

// How the directories are shared: QEMU's own 9p, or a virtiofsd per share.
enum class ShareKind { k9p, kVirtiofs };

// `value` as one value in QEMU's comma-separated option syntax (commas
// doubled), and an option split back into its items, unescaped.
std::string OptionValue(std::string_view value);
std::vector<std::string> OptionItems(std::string_view option);

}  // namespace tesk::vm
