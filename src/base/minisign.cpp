/*
 * Reads, checks and writes minisign keys and signatures with libsodium. Checking parses the
 * signature text, compares key ids, then verifies the signature over the data or its BLAKE2b
 * digest and a second one over the trusted comment, which is returned when both hold. Signing
 * hashes the data first and writes the same four-line text that the parser reads. Secret keys are
 * stored under a stream derived from a password, and the buffers that held them in the clear are
 * wiped. The public entry points that reach libsodium start it first, so the helpers rely on that.
 */
#include "base/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/file_descriptor.h"
#include "base/text.h"

namespace skarnwold::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

void ensure_sodium() {
  // sodium_init is safe to call repeatedly and from several threads.
  if (sodium_init() < 0) std::abort();
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The lines of a text, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a line end has been kept by now. A text that ends in a line end gives no
    // extra empty line: "a\r\nb\n" yields "a" and "b".
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(start, end - start + 1));
}

std::string key_id_text(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number in upper-case hexadecimal.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  // Walks from the last byte to the first, since the last one is the most significant: the bytes
  // 01 02 03 04 05 06 07 08 print as 0807060504030201.
  for (std::size_t index = id.size(); index-- > 0;) {
    text += digits[id[index] >> 4];
    text += digits[id[index] & 0x0f];
  }
  return text;
}

void blake2b_512(std::string_view data, unsigned char* digest) {
  crypto_generichash(digest, crypto_generichash_BYTES_MAX, bytes(data), data.size(), nullptr, 0);
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// Reads the whole file at `descriptor` from its start, block by block, handing each block to
// `consume`. Fails with the system's text.
template <typename Consume>
Status read_blocks(int descriptor, Consume&& consume) {
  constexpr std::size_t block_size = 256 * 1024;
  const auto block = std::make_unique<char[]>(block_size);
  std::uint64_t offset = 0;
  while (true) {
    // A short count is no end of file: the offset moves on by what came, and the loop stops at a
    // count of zero.
    const SystemResult<std::size_t> count =
        read_some_at(descriptor, std::span(block.get(), block_size), offset);
    if (!count) return fail_system("", count.error());
    if (*count == 0) return {};
    // A failure from `consume` ends the reading and is returned as it is, so a consumer can stop
    // early.
    TRY_STATUS(consume(std::string_view(block.get(), *count)));
    offset += *count;
  }
}

// Hashes while reading, so memory use stays at one block however large the file is. The settings
// match blake2b_512 (no key, full-length digest), so a signature made from memory also fits the
// same bytes in a file.
Result<Digest> blake2b_512_of_file(int descriptor) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  TRY_STATUS(read_blocks(descriptor, [&state](std::string_view block) -> Status {
    crypto_generichash_update(&state, bytes(block), block.size());
    return {};
  }));
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

// The decoded parts of a signature text. `signature` covers the file or its digest, depending on
// `prehashed`; `global_signature` covers the bytes of `signature` followed by the trusted comment.
struct SignatureFile {
  bool prehashed = true;
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

Result<SignatureFile> parse_signature_file(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  // The parts are found by line position: comment, signature, trusted comment, global signature.
  // Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix)) {
    return fail("signature: not a minisign signature");
  }
  const std::string signature_line = TRY(base64_decode(trim(lines[1])));
  // Two bytes of algorithm, eight of key id and 64 of signature make 74. The copies below use
  // fixed offsets and depend on this check.
  if (signature_line.size() != 2 + 8 + 64) return fail("signature: not a minisign signature");
  SignatureFile result;
  const std::string_view algorithm = std::string_view(signature_line).substr(0, 2);
  // The two names differ only in the case of the second letter: "ED" signs the digest, "Ed" the
  // file itself.
  if (algorithm == "ED") {
    result.prehashed = true;
  } else if (algorithm == "Ed") {
    result.prehashed = false;
  } else {
    return fail("signature: unsupported signature algorithm");
  }
  std::memcpy(result.key_id.data(), signature_line.data() + 2, 8);
  std::memcpy(result.signature.data(), signature_line.data() + 10, 64);
  // Not trimmed, unlike the base64 lines: the global signature covers the comment's exact bytes,
  // so a dropped trailing space would make it fail.
  result.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  const std::string global = TRY(base64_decode(trim(lines[3])));
  if (global.size() != 64) return fail("signature: not a minisign signature");
  std::memcpy(result.global_signature.data(), global.data(), 64);
  return result;
}

}  // namespace

std::string base64_encode(std::string_view data) {
  ensure_sodium();
  // The length counts a closing NUL, which the resize below drops: three bytes of data give 5 here
  // and four characters of text.
  const std::size_t length = sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(length, '\0');
  sodium_bin2base64(text.data(), length, bytes(data), data.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(length - 1);
  return text;
}

Result<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // Whole groups of four characters give three bytes each, and the extra three leave room for an
  // incomplete group: 10 characters reserve 2 * 3 + 3 = 9 bytes. The true length is set after
  // decoding.
  std::string data(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first character it cannot use and still reports
  // success, so the comparison with the text's end is what refuses trailing characters. No
  // characters are skipped either, which is why callers trim the line first.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(data.data()), data.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid base64");
  }
  data.resize(length);
  return data;
}

namespace {

// A key file's key: its first line that is neither empty nor an untrusted comment (empty for
// none).
std::string key_line_of(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    if (!line.starts_with(untrusted_prefix) && !trim(line).empty()) return std::string(trim(line));
  }
  return {};
}

}  // namespace

// Takes a whole key file or just its key line, because key_line_of skips the comment when there is
// one. A text without a key line decodes to nothing and fails the size check, 42 bytes being
// required.
Result<PublicKey> parse_public_key(std::string_view text) {
  Result<std::string> decoded = base64_decode(key_line_of(text));
  if (!decoded || decoded->size() != 2 + 8 + 32 || !decoded->starts_with("Ed")) {
    return fail("public key: not a minisign Ed25519 public key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), decoded->data() + 2, 8);
  std::memcpy(key.key.data(), decoded->data() + 10, 32);
  return key;
}

Result<PublicKey> decode_update_key(std::string_view setting) {
  const std::string value = trim(setting);
  // The setting may be a whole key file encoded once more, as update_key_setting writes it, or a
  // plain key. A plain key line is valid base64 too, but it decodes to bytes starting with "Ed"
  // and not with the comment prefix, so it falls through to the second parse.
  if (Result<std::string> text = base64_decode(value);
      text && text->starts_with(untrusted_prefix)) {
    return parse_public_key(*text);
  }
  return parse_public_key(value);
}

namespace {

// The key id, the signature over `message` (the file's digest for a prehashed signature, the
// file itself for a legacy one) and the global signature over the trusted comment.
Result<std::string> check_signature(const PublicKey& key, const SignatureFile& signature,
                                    std::string_view message) {
  if (crypto_sign_verify_detached(signature.signature.data(), bytes(message), message.size(),
                                  key.key.data()) != 0) {
    return fail("signature: the file does not match its signature");
  }
  // Putting the signature's bytes before the comment ties the two together: a trusted comment
  // taken from another signature of the same key does not verify here.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), 64);
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), bytes(signed_comment),
                                  signed_comment.size(), key.key.data()) != 0) {
    return fail("signature: the trusted comment does not match its signature");
  }
  return signature.trusted_comment;
}

Result<SignatureFile> signature_for_key(const PublicKey& key, std::string_view signature_file) {
  ensure_sodium();
  SignatureFile signature = TRY(parse_signature_file(signature_file));
  // Compared before any verification, so that a signature by another key is reported with both ids
  // instead of as a file that does not match.
  if (signature.key_id != key.key_id) {
    return fail("signature: made with key " + key_id_text(signature.key_id) + ", expected key " +
                key_id_text(key.key_id));
  }
  return signature;
}

// A view into the digest, not a copy: the digest must outlive it.
std::string_view digest_text(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

Result<std::string> verified_trusted_comment(const PublicKey& key, std::string_view signature_file,
                                             std::string_view data) {
  const SignatureFile signature = TRY(signature_for_key(key, signature_file));
  // A legacy signature covers the data itself, so it is passed on without hashing.
  if (!signature.prehashed) return check_signature(key, signature, data);
  Digest digest{};
  blake2b_512(data, digest.data());
  return check_signature(key, signature, digest_text(digest));
}

Result<std::string> verified_trusted_comment_of_file(const PublicKey& key,
                                                     std::string_view signature_file,
                                                     int descriptor) {
  const SignatureFile signature = TRY(signature_for_key(key, signature_file));
  if (signature.prehashed) {
    Result<Digest> digest = blake2b_512_of_file(descriptor);
    if (!digest) return fail("signature: read: ", digest.error());
    return check_signature(key, signature, digest_text(*digest));
  }
  // A legacy signature signs the whole file as one message: it is read whole, under a bound.
  std::string content;
  // Kept apart from the Status, because stopping at the limit and a failed read both end
  // read_blocks with an error, and they need different messages.
  bool too_large = false;
  Status read = read_blocks(descriptor, [&](std::string_view block) -> Status {
    // Compares with the room left instead of adding sizes. `content` never grows past the limit,
    // so the subtraction cannot wrap: with 100 bytes left, a block of 100 is taken and one of 101
    // refused.
    too_large = block.size() > legacy_signature_size_limit - content.size();
    if (too_large) return fail("");
    content.append(block);
    return {};
  });
  // Must come before the check of `read`, which has failed in this case too, but with an empty
  // text.
  if (too_large) {
    return fail(
        "signature: a legacy signature is checked for files up to 64 MiB only; sign with a "
        "prehashed signature");
  }
  if (!read) return fail("signature: read: ", read.error());
  return check_signature(key, signature, content);
}

Status verify_signature(const PublicKey& key, std::string_view signature_file,
                        std::string_view data) {
  // Runs the full check, trusted comment included, and drops the comment.
  TRY(verified_trusted_comment(key, signature_file, data));
  return {};
}

SecretKey::SecretKey(SecretKey&& other) noexcept : key_id(other.key_id), key(other.key) {
  // Moving an array copies it, so the source still holds the key until it is wiped here.
  sodium_memzero(other.key.data(), other.key.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  key_id = other.key_id;
  key = other.key;
  sodium_memzero(other.key.data(), other.key.size());
  return *this;
}

SecretKey::~SecretKey() {
  // sodium_memzero is used because a plain memset just before the memory goes away may be
  // optimized out.
  sodium_memzero(key.data(), key.size());
}

KeyPair generate_key_pair() {
  ensure_sodium();
  KeyPair pair;
  crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.key.data());
  // The id is random and not derived from the key. Both halves must carry the same one, since
  // signing copies it from the secret key and checking compares it with the public key's.
  randombytes_buf(pair.public_key.key_id.data(), pair.public_key.key_id.size());
  pair.secret_key.key_id = pair.public_key.key_id;
  return pair;
}

std::string public_key_file(const PublicKey& key) {
  // The layout parse_public_key expects: "Ed", the id at offset 2 and the key at offset 10, 42
  // bytes in all, which encode to 56 characters.
  std::string line = "Ed";
  line.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  line.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  return std::string(untrusted_prefix) + "minisign public key " + key_id_text(key.key_id) + "\n" +
         base64_encode(line) + "\n";
}

std::string update_key_setting(const PublicKey& key) {
  return base64_encode(public_key_file(key));
}

namespace {

// The secret key file's binary form: algorithm, key derivation and checksum names, the salt and
// limits, then the key number, the key and its checksum, which a password protects together.
constexpr std::size_t salt_size = 32;
// Key id, key and checksum: 104 bytes.
constexpr std::size_t protected_size = 8 + 64 + 32;
// In all 158 bytes: three two-byte names, the salt at offset 6, the operations limit at 38, the
// memory limit at 46 and the protected part at 54.
constexpr std::size_t secret_file_size = 2 + 2 + 2 + salt_size + 8 + 8 + protected_size;

// Works by shifts, so the file's bytes are the same on a machine of any byte order: 0x0102 is
// stored as 02 01 and six zero bytes.
void store_le64(unsigned char* out, std::uint64_t value) {
  for (int index = 0; index < 8; ++index)
    out[index] = static_cast<unsigned char>(value >> (8 * index));
}

std::uint64_t load_le64(const unsigned char* in) {
  std::uint64_t value = 0;
  for (int index = 7; index >= 0; --index) value = (value << 8) | in[index];
  return value;
}

// Covers the algorithm name, the key id and the unencrypted key, in this order. Writing and
// opening a key file both go through here, so they cannot disagree on it.
void checksum(const unsigned char* algorithm, const unsigned char* key_id, const unsigned char* key,
              unsigned char* out) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, algorithm, 2);
  crypto_generichash_update(&state, key_id, 8);
  crypto_generichash_update(&state, key, 64);
  crypto_generichash_final(&state, out, 32);
}

// XORs the protected part with a stream derived from password, salt and limits. Applying it twice
// restores the input, so the same call encrypts and decrypts. On failure the part is left
// unchanged.
Status apply_password(unsigned char* protected_part, std::string_view password,
                      const unsigned char* salt, std::uint64_t operations, std::uint64_t memory) {
  std::array<unsigned char, protected_size> stream{};
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
                                         password.size(), salt, operations,
                                         static_cast<std::size_t>(memory)) != 0) {
    return fail("secret key: key derivation failed (not enough memory?)");
  }
  for (std::size_t index = 0; index < protected_size; ++index)
    protected_part[index] ^= stream[index];
  // The stream together with the stored file would give back the key, so it does not stay in
  // memory.
  sodium_memzero(stream.data(), stream.size());
  return {};
}

}  // namespace

Result<std::string> secret_key_file(const SecretKey& key, std::string_view password,
                                    const KeyProtection& protection) {
  ensure_sodium();
  if (password.empty()) return fail("secret key: a password is required");
  std::array<unsigned char, secret_file_size> file{};
  unsigned char* cursor = file.data();
  // Three two-byte names: "Ed" for the algorithm, "Sc" for the key derivation and "B2" for the
  // checksum. open_secret_key_file looks for each at its offset.
  std::memcpy(cursor, "EdScB2", 6);
  cursor += 6;
  unsigned char* salt = cursor;
  // A fresh salt for each file gives a fresh stream, so the same key and password produce a
  // different file every time.
  randombytes_buf(salt, salt_size);
  cursor += salt_size;
  store_le64(cursor, protection.operations);
  store_le64(cursor + 8, protection.memory);
  cursor += 16;
  unsigned char* protected_part = cursor;
  std::memcpy(cursor, key.key_id.data(), 8);
  std::memcpy(cursor + 8, key.key.data(), 64);
  // Goes behind the 8 bytes of id and 64 of key. It must be computed before apply_password, which
  // encrypts the checksum along with them.
  checksum(file.data(), key.key_id.data(), key.key.data(), cursor + 72);
  Status encrypted =
      apply_password(protected_part, password, salt, protection.operations, protection.memory);
  if (!encrypted) {
    // When the derivation fails the key still lies unencrypted in `file`, so it is wiped before
    // returning.
    sodium_memzero(file.data(), file.size());
    return fail(encrypted.error());
  }
  std::string text =
      std::string(untrusted_prefix) + "minisign encrypted secret key\n" +
      base64_encode(std::string_view(reinterpret_cast<const char*>(file.data()), file.size())) +
      "\n";
  sodium_memzero(file.data(), file.size());
  return text;
}

Result<SecretKey> open_secret_key_file(std::string_view text, std::string_view password) {
  ensure_sodium();
  Result<std::string> decoded = base64_decode(key_line_of(text));
  // The size check comes first because everything below reads at fixed offsets. Only the three
  // names are readable without the password; the key derivation is looked at further down.
  if (!decoded || decoded->size() != secret_file_size || !decoded->starts_with("Ed") ||
      decoded->substr(4, 2) != "B2") {
    return fail("secret key: not a minisign secret key");
  }
  auto* file = reinterpret_cast<unsigned char*>(decoded->data());
  const std::string kdf = decoded->substr(2, 2);
  unsigned char* protected_part = file + 6 + salt_size + 16;
  // Collects the outcome instead of returning at once, so that each path below reaches the wipe of
  // the decoded bytes.
  Status opened;
  if (kdf == "Sc") {
    // Decrypts in place. The limits come from the file and not from a default, so a key written
    // with any KeyProtection can be opened again.
    opened = apply_password(protected_part, password, file + 6, load_le64(file + 6 + salt_size),
                            load_le64(file + 6 + salt_size + 8));
  } else if (kdf != std::string("\0\0", 2)) {
    opened = fail("secret key: unsupported key derivation");
  }
  SecretKey key;
  if (opened) {
    std::memcpy(key.key_id.data(), protected_part, 8);
    std::memcpy(key.key.data(), protected_part + 8, 64);
    // minisign leaves the checksum of an unprotected key zero; the key's public half, which must
    // follow from its seed, still shows a damaged file.
    unsigned char expected[32];
    checksum(file, key.key_id.data(), key.key.data(), expected);
    const unsigned char zero[32] = {};
    // Holds only for a file without key derivation whose checksum is all zero. An unprotected file
    // that does carry a checksum is still held to it.
    const bool unchecked = kdf != "Sc" && sodium_memcmp(zero, protected_part + 72, 32) == 0;
    unsigned char public_half[32];
    unsigned char derived[64];
    // The 64-byte key is a 32-byte seed followed by the public key. Deriving the pair again from
    // the seed gives the public half to compare with; the derived secret is not needed.
    crypto_sign_seed_keypair(public_half, derived, key.key.data());
    sodium_memzero(derived, sizeof derived);
    // A wrong password does not fail while decrypting, it just yields other bytes, which show up
    // here as a checksum mismatch. That looks the same as a damaged file, hence one message for
    // both.
    if ((!unchecked && sodium_memcmp(expected, protected_part + 72, 32) != 0) ||
        sodium_memcmp(public_half, key.key.data() + 32, 32) != 0) {
      opened = fail("secret key: wrong password or damaged key file");
    }
  }
  // The buffer holds the decrypted key by now and is wiped on success and failure alike. The copy
  // in `key` is wiped by its destructor.
  sodium_memzero(decoded->data(), decoded->size());
  if (!opened) return fail(opened.error());
  return key;
}

namespace {

// Builds the four lines that parse_signature_file reads back by position, so neither comment may
// contain a line end.
std::string sign_digest(const SecretKey& key, const Digest& digest,
                        std::string_view trusted_comment, std::string_view untrusted_comment) {
  std::array<unsigned char, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), key.key.data());
  std::string signature_line = "ED";
  signature_line.append(reinterpret_cast<const char*>(key.key_id.data()), 8);
  signature_line.append(reinterpret_cast<const char*>(signature.data()), 64);
  // Must be the same bytes that check_signature puts together: the 64 of the signature, without
  // algorithm or key id, then the trusted comment without its prefix.
  std::string signed_comment(reinterpret_cast<const char*>(signature.data()), 64);
  signed_comment += trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, bytes(signed_comment), signed_comment.size(),
                       key.key.data());
  return std::string(untrusted_prefix) + std::string(untrusted_comment) + "\n" +
         base64_encode(signature_line) + "\n" + std::string(trusted_prefix) +
         std::string(trusted_comment) + "\n" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(global.data()), 64)) + "\n";
}

}  // namespace

std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment,
                 std::string_view untrusted_comment) {
  ensure_sodium();
  // New signatures always cover the digest, so checking them needs neither the whole file in
  // memory nor the size limit for legacy ones.
  Digest digest{};
  blake2b_512(data, digest.data());
  return sign_digest(key, digest, trusted_comment, untrusted_comment);
}

Result<std::string> sign_file(const SecretKey& key, int descriptor,
                              std::string_view trusted_comment,
                              std::string_view untrusted_comment) {
  ensure_sodium();
  // Yields the same digest as sign does for equal content; a read error is returned before
  // anything is signed.
  Result<Digest> digest = blake2b_512_of_file(descriptor);
  if (!digest) return fail("read: ", digest.error());
  return sign_digest(key, *digest, trusted_comment, untrusted_comment);
}

}  // namespace skarnwold::minisign
