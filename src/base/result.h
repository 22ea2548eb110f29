#pragma once

#include <expected>
#include <string>
#include <utility>

namespace skarnwold {

// The one error a command or helper can end with: a text meant for the player, such as
// "create data dir: No space left on device". The error owns its text.
struct Error {
  std::string message;
};

// A value or an Error. Construct failures with fail(...) so that a plain string can never be
// mistaken for a successful Result<std::string>.
template <typename T>
using Result = std::expected<T, Error>;

// An outcome without a value.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace skarnwold

// Evaluates a Result expression; on failure returns its Error from the enclosing function,
// otherwise yields the value (TRY) or nothing (TRY_STATUS). GCC's statement expressions keep the
// call sites flat until std::expected gains its monadic operations here.
#define TRY(expression)                                                         \
  ({                                                                            \
    auto&& _try_result = (expression);                                          \
    if (!_try_result) return ::std::unexpected(std::move(_try_result).error()); \
    std::move(_try_result).value();                                             \
  })

#define TRY_STATUS(expression)                                                  \
  do {                                                                          \
    auto&& _try_result = (expression);                                          \
    if (!_try_result) return ::std::unexpected(std::move(_try_result).error()); \
  } while (false)
