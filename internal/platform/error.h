// Error values and the result type used by every layer above the platform.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tesk::platform {

// An error carries one message text. `Code` keeps the errno of a failed
// system call (0 otherwise) so callers can tell "does not exist" apart.
struct Error {
  std::string Message;
  int Code = 0;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, int code = 0) {
  return std::unexpected(Error{std::move(message), code});
}

// "prefix: cause", keeping the cause's errno.
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Message;
  return std::unexpected(Error{std::move(text), cause.Code});
}

// Error for a failed system call, phrased "<op> <path>: <reason>".
Error SysError(std::string_view op, std::string_view path, int err);
// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int err);

bool IsNotFound(const Error& e);

}  // namespace tesk::platform

// Propagate the error of a Result<T> expression, else yield its value.
#define TESK_TRY(expr)                                                                  \
  ({                                                                                    \
    auto&& tesk_try_result_ = (expr);                                                   \
    if (!tesk_try_result_) return std::unexpected(std::move(tesk_try_result_.error())); \
    std::move(*tesk_try_result_);                                                       \
  })

// The same for a Result<void> expression.
#define TESK_TRY_VOID(expr)                                                             \
  do {                                                                                  \
    auto&& tesk_try_result_ = (expr);                                                   \
    if (!tesk_try_result_) return std::unexpected(std::move(tesk_try_result_.error())); \
  } while (0)
