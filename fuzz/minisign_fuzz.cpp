// The minisign readers: any text given as a signature file, a public key or the update key
// setting must give a value or an error. A signature file can only verify when it carries the
// trusted comment the key's owner signed, and a key it reads must survive being written and read
// back, as must bytes through base64.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/minisign.h"
#include "fuzz_check.h"

namespace {
using skarnwold::fuzzing::check;
using namespace skarnwold::minisign;

// The key that signed the corpus's signature files, over `signed_data` with `signed_comment`.
constexpr std::string_view public_key_text =
    "untrusted comment: skarnwold fuzz key\n"
    "RWRaFwD/AYB/QgOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4\n";
constexpr std::string_view signed_data = "skarnwold bundle\n";
constexpr std::string_view signed_comment = "timestamp:1765800000\tfile:skarnwold-launcher.tar.gz";

void check_round_trip(const skarnwold::Result<PublicKey>& key) {
  if (!key) return;
  const skarnwold::Result<PublicKey> again = parse_public_key(public_key_file(*key));
  check(again && again->key_id == key->key_id && again->key == key->key,
        "a public key does not read back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PublicKey key = [] {
    skarnwold::Result<PublicKey> parsed = parse_public_key(public_key_text);
    check(parsed.has_value(), "the fuzzing key does not read");
    return *parsed;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const skarnwold::Result<std::string> comment = verified_trusted_comment(key, text, signed_data);
  check(comment.has_value() == verify_signature(key, text, signed_data).has_value(),
        "the two verifications disagree");
  check(!comment || *comment == signed_comment, "a signature verified with a forged comment");
  check(!verify_signature(key, text, "skarnwold bundle?\n"), "a signature verified for other data");

  check_round_trip(parse_public_key(text));
  check_round_trip(decode_update_key(text));
  if (const skarnwold::Result<std::string> decoded = base64_decode(text)) {
    const skarnwold::Result<std::string> again = base64_decode(base64_encode(*decoded));
    check(again && *again == *decoded, "base64 does not read back the same");
  }
  return 0;
}
