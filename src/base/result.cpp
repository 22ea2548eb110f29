/*
 * Derives an Error's text and kind from one errno value, after the lead.
 */
#include "base/result.h"

#include "base/text.h"

namespace skarnwold {

Error system_failure(std::string lead, int error_number) {
  return Error{std::move(lead) + system_error_text(error_number),
               failure_kind_of_system_error(error_number)};
}

}  // namespace skarnwold
