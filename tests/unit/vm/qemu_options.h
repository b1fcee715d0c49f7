// A QEMU argument vector read back as options and their values, so that a
// test states the options it is about and no other option moves it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/vm/qemu_option.h"

namespace tesk::vm::test_support {

using Args = std::vector<std::string>;

// The options in the order given, each with its value; an option without a
// value (-daemonize, -S) has an empty one.
using OptionList = std::vector<std::pair<std::string, std::string>>;

inline OptionList OptionListOf(const Args& args) {
  OptionList list;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    EXPECT_TRUE(option.starts_with("-")) << "a value without an option: " << option;
    if (option == "-daemonize" || option == "-S") {
      list.emplace_back(option, "");
      continue;
    }
    if (i + 1 == args.size()) {
      ADD_FAILURE() << option << " ends the vector without a value";
      break;
    }
    list.emplace_back(option, args[++i]);
  }
  return list;
}

// Each option with its values in the order given.
using Options = std::map<std::string, std::vector<std::string>>;

inline Options OptionsOf(const Args& args) {
  Options options;
  for (const auto& [option, value] : OptionListOf(args)) options[option].push_back(value);
  return options;
}

// The values of `option`, in order; none when it is not given.
inline std::vector<std::string> All(const Options& options, const std::string& option) {
  auto it = options.find(option);
  return it == options.end() ? std::vector<std::string>{} : it->second;
}

// The value of an option given once ("" and a failure otherwise).
inline std::string One(const Options& options, const std::string& option) {
  const std::vector<std::string> values = All(options, option);
  if (values.size() != 1) {
    ADD_FAILURE() << option << " is given " << values.size() << " times, not once";
    return "";
  }
  return values[0];
}

// The -device values of driver `driver`, in order.
inline std::vector<std::string> Devices(const Options& options, const std::string& driver) {
  std::vector<std::string> out;
  for (const std::string& d : All(options, "-device")) {
    if (OptionItems(d).front() == driver) out.push_back(d);
  }
  return out;
}

}  // namespace tesk::vm::test_support
