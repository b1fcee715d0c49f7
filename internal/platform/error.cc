/*
 * Words system call failures so that they read on after a colon, keeping the errno beside the
 * text.
 */
#include "internal/platform/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tesk::platform {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The cast is needed because std::tolower is undefined for negative values other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  return Error{std::move(text), err};
}

bool IsNotFound(const Error& e) { return e.Code == ENOENT; }

}  // namespace tesk::platform
