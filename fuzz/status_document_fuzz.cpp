// The status document's reader: any bytes must give a record or nothing, exactly as the JSON
// reader accepts them. A record it gives must reach the page as JSON and read back the same, keep
// the fixed server name and clock, and take "host" only from a string.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "status/status.h"

namespace {
using skarnwold::fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skarnwold;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const ServerStatus start{.online = false,
                           .players = 0,
                           .uptime_seconds = 0,
                           .server_name = "Skarnwold",
                           .host = "login.example:5999",
                           .last_check_unix = 1234};
  const std::optional<ServerStatus> status = read_status_document(body, start);
  const Result<Json> document = parse_json(body);
  check(status.has_value() == document.has_value(), "accepted a body the JSON reader does not");
  if (!status) return 0;

  check(status->online, "a parsed document must mean online");
  check(status->server_name == "Skarnwold" && status->last_check_unix == 1234,
        "the document changed the server name or the clock");
  const Json* host = find_member(*document, "host");
  const bool host_given = host != nullptr && host->is_string();
  check(status->host == (host_given ? host->get<std::string>() : start.host),
        "host not taken from a string member alone");
  const Json* players = find_member(*document, "players");
  if (players == nullptr || !players->is_number_unsigned()) {
    check(status->players == 0, "players not 0 without an unsigned integer");
  }

  const Json record = Json(*status);
  const Result<Json> answer = parse_json(record.dump());
  check(answer && *answer == record, "the record does not survive the trip to the page");
  return 0;
}
