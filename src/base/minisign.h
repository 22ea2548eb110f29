#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

// minisign keys and signatures (Ed25519, https://jedisct1.github.io/minisign/ formats), through
// libsodium. Files made here read with the `minisign` program and the other way round.
namespace skarnwold::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

// Reads a public key file's text (an "untrusted comment:" line and the key line) or the key line
// alone. Fails with "public key: ..." when it is not an Ed25519 minisign key.
Result<PublicKey> parse_public_key(std::string_view text);

// Reads the launcher's update key setting: the base64 encoding of a public key file's text.
// The file's text itself and the bare key line are accepted too.
Result<PublicKey> decode_update_key(std::string_view setting);

// Checks a signature file's text (as `minisign -S` writes it) for `data`: the key id must be the
// key's, the signature over the data (prehashed "ED", or legacy "Ed") and the global signature
// over the signature and the trusted comment must both verify. Fails with a "signature: ..." text
// saying which check failed.
Status verify_signature(const PublicKey& key, std::string_view signature_file,
                        std::string_view data);

// The trusted comment of a signature file that verifies for `data`.
Result<std::string> verified_trusted_comment(const PublicKey& key, std::string_view signature_file,
                                             std::string_view data);

// The largest file a legacy ("Ed") signature is checked for: such a signature covers the whole
// file as one message, which must then be held in memory. Prehashed signatures have no limit.
inline constexpr std::uint64_t legacy_signature_size_limit = 64ull * 1024 * 1024;

// Like verified_trusted_comment, for the whole file open for reading at `descriptor` (read from
// its start; its offset is not used). A prehashed signature's BLAKE2b-512 digest is computed as
// the file is read in blocks, so memory stays the same whatever its size. For a legacy signature
// a file over legacy_signature_size_limit is refused with "signature: a legacy signature is
// checked for files up to 64 MiB only; sign with a prehashed signature"; a smaller one is read
// whole. Fails with "signature: read: " and the system's text when the file cannot be read.
Result<std::string> verified_trusted_comment_of_file(const PublicKey& key,
                                                     std::string_view signature_file,
                                                     int descriptor);

// A secret key in memory. The bytes are wiped when it goes away.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  KeyId key_id{};
  std::array<unsigned char, 64> key{};  // libsodium's form: the seed and the public key
};

// Key derivation limits for the password that protects a secret key file; minisign's own
// defaults unless a caller asks for less.
struct KeyProtection {
  std::uint64_t operations = 33554432;  // scrypt's "sensitive" limits, as minisign uses them
  std::uint64_t memory = 1073741824;
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

// A new random key pair.
KeyPair generate_key_pair();

// The texts of a public key file and of a password-protected secret key file, as minisign writes
// them. An empty password is refused: the secret key is never written in the clear.
std::string public_key_file(const PublicKey& key);
Result<std::string> secret_key_file(const SecretKey& key, std::string_view password,
                                    const KeyProtection& protection = {});

// The value of the launcher's update key setting for a public key (base64 of its file's text).
std::string update_key_setting(const PublicKey& key);

// Reads a secret key file (protected by `password`, or unprotected as `minisign -G -W` makes it).
// Fails with "secret key: wrong password or damaged key file" when the checksum does not match.
Result<SecretKey> open_secret_key_file(std::string_view text, std::string_view password);

// A prehashed ("ED") signature file for `data`, as `minisign -S` writes it.
std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment,
                 std::string_view untrusted_comment = "signature from skarnwold-release");

// The same for the whole file open for reading at `descriptor`, read in blocks (memory stays the
// same whatever its size). Fails with "read: " and the system's text.
Result<std::string> sign_file(
    const SecretKey& key, int descriptor, std::string_view trusted_comment,
    std::string_view untrusted_comment = "signature from skarnwold-release");

// Base64 (standard alphabet, with padding).
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace skarnwold::minisign
