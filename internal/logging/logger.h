// Console helpers. Each call reaches its stream in one unbuffered write, so
// the tool's lines stay in order with those of child processes.
#pragma once

#include <string_view>

namespace tesk::logging {

void Info(std::string_view msg);   // "[INFO] msg\n" on standard output
void Warn(std::string_view msg);   // "[WARN] msg\n" on standard output
void Error(std::string_view msg);  // "[ERROR] msg\n" on standard error
// "[INFO] msg\n" on standard error: a notice about tesk itself that is not
// one of a command's progress lines, kept out of its captured output.
void Notice(std::string_view msg);

// Plain text, written as given, in one write.
void Out(std::string_view text);  // standard output
void Err(std::string_view text);  // standard error

}  // namespace tesk::logging
