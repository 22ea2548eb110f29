#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/failure_kind.h"

namespace skarnwold {

// The one error a command or helper can end with: a text meant for the player, such as
// "create data dir: No space left on device", and the kind of failure it is, set where the failure
// happened (unknown when it is none a player can act on). The error owns its text; a caller that
// adds words to the text keeps the kind (fail(lead, cause)), and no one reads a kind back from it.
struct Error {
  std::string message;
  FailureKind kind = FailureKind::unknown;
};

// A value or an Error. Construct failures with fail(...) so that a plain string can never be
// mistaken for a successful Result<std::string>.
template <typename T>
using Result = std::expected<T, Error>;

// An outcome without a value.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, FailureKind kind = FailureKind::unknown) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// `cause` with `lead` before its text ("extract: " + its text), of the same kind.
inline std::unexpected<Error> fail(std::string lead, const Error& cause) {
  return std::unexpected<Error>(Error{std::move(lead) + cause.message, cause.kind});
}

// A failed system call: `lead`, then the system's text for `error_number` ("create data dir: No
// space left on device"), of that errno's kind.
Error system_failure(std::string lead, int error_number);

inline std::unexpected<Error> fail_system(std::string lead, int error_number) {
  return std::unexpected<Error>(system_failure(std::move(lead), error_number));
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
