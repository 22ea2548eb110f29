#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/file_descriptor.h"
#include "base/result.h"

// SHA-256 through OpenSSL's EVP interface, which uses the processor's SHA instructions where it
// has them. Digests are written as 64 lower-case hexadecimal digits.
namespace skarnwold {

// Files are hashed in blocks of this size, so memory stays the same whatever a file's size.
inline constexpr std::size_t sha256_file_block_size = 256 * 1024;

// A digest fed piece by piece: the result is the same as hashing all the pieces joined.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest of everything given so far. The object starts afresh afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether two digests written in hexadecimal are the same, whatever the case of their letters.
// The one comparison of digests as text: manifests and records may be written in either case.
bool same_sha256_hex(std::string_view a, std::string_view b);

// The digest of a byte string.
std::string sha256_hex(std::string_view bytes);

// The digest of a file's content, read in blocks. Fails with the system's text when the file
// cannot be opened or read (a folder cannot be read).
Result<std::string> sha256_file(const std::filesystem::path& path);
// The same for a file already open, read from its current offset to its end; the error is the
// system's text.
Result<std::string> sha256_file(const FileDescriptor& file);

}  // namespace skarnwold
