/*
 * Writes the tool's console output; the tagged helpers build their line in Line, while Out and Err
 * pass their text on untouched.
 */
#include "internal/logging/logger.h"

#include <unistd.h>

#include <string>

#include "internal/platform/system.h"

namespace tesk::logging {
namespace {

// Joins tag, message and newline first, since separate writes would let a child's output land
// between them.
void Line(int fd, std::string_view tag, std::string_view msg) {
  std::string line;
  line.reserve(tag.size() + msg.size() + 1);
  line += tag;
  line += msg;
  line += '\n';
  platform::WriteFd(fd, line);
}

}  // namespace

void Info(std::string_view msg) { Line(STDOUT_FILENO, "[INFO] ", msg); }
void Warn(std::string_view msg) { Line(STDOUT_FILENO, "[WARN] ", msg); }
void Error(std::string_view msg) { Line(STDERR_FILENO, "[ERROR] ", msg); }
void Notice(std::string_view msg) { Line(STDERR_FILENO, "[INFO] ", msg); }
void Out(std::string_view text) { platform::WriteFd(STDOUT_FILENO, text); }
void Err(std::string_view text) { platform::WriteFd(STDERR_FILENO, text); }

}  // namespace tesk::logging
