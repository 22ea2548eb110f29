/*
 * Computes SHA-256 digests with one OpenSSL context per Sha256 object, which is started on
 * construction, fed by update, then read out and restarted by finish_hex. The byte-string and file
 * helpers run a local Sha256 through that cycle, and the path form opens the file and hands it to
 * the descriptor form.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "base/file_descriptor.h"

#include "base/text.h"

namespace skarnwold {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;

  State() : context(EVP_MD_CTX_new()) {
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      // Freed here because the destructor does not run when a constructor throws; freeing null
      // does nothing.
      EVP_MD_CTX_free(context);
      // Only a failed allocation makes either call fail.
      throw std::bad_alloc();
    }
  }
  ~State() { EVP_MD_CTX_free(context); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// A moved-from object has no State, so it must be assigned to before it is used again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest, &length);
  // A finalized context takes no more data until it is initialized again.
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int index = 0; index < length; ++index) {
    // The high four bits come first: byte 0xa3 becomes "a3".
    text.push_back(digits[digest[index] >> 4]);
    text.push_back(digits[digest[index] & 0x0f]);
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  const SystemResult<FileDescriptor> file = FileDescriptor::open(path, O_RDONLY);
  if (!file) return fail_system("", file.error());
  return sha256_file(*file);
}

Result<std::string> sha256_file(const FileDescriptor& file) {
  Sha256 hash;
  std::vector<char> block(sha256_file_block_size);
  for (;;) {
    const SystemResult<std::size_t> count = file.read_some(block);
    if (!count) return fail_system("", count.error());
    // Only a count of zero means the end; a short block is hashed as it is and reading goes on.
    if (*count == 0) return hash.finish_hex();
    hash.update(std::string_view(block.data(), *count));
  }
}

bool same_sha256_hex(std::string_view a, std::string_view b) {
  const auto lower = [](char letter) {
    return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
  };
  // Both ends are given, so texts of different lengths compare unequal instead of being read past
  // the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace skarnwold
