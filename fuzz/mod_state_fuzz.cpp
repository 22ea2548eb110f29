// The mod state file's reader: any bytes must give a state or nothing, and a state it accepts
// must survive being written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mods/mod_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skarnwold;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<ModState> state = parse_mod_state(text);
  if (!state) return 0;
  const Result<std::string> written = mod_state_text(*state);
  if (!written) std::abort();
  const std::optional<ModState> again = parse_mod_state(*written);
  if (!again || Json(*again) != Json(*state)) std::abort();
  return 0;
}
