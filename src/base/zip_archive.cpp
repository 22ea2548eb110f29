#include "base/zip_archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file_descriptor.h"
#include "base/relative_path.h"
#include "base/text.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

std::string zip_error_text(zip_error_t* error) {
  return zip_error_strerror(error);
}

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::uint64_t little_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int position = count - 1; position >= 0; --position) value = (value << 8) | bytes[position];
  return value;
}

bool read_exactly(int descriptor, unsigned char* buffer, std::size_t count, std::uint64_t offset) {
  return read_exactly_at(descriptor, std::span(reinterpret_cast<char*>(buffer), count), offset)
      .has_value();
}

// Finds the entries whose stored names hold a NUL byte by walking the central directory. libzip
// turns such bytes into blanks, so its own view cannot tell. Any surprise in the layout ends the
// walk with what was found so far: libzip remains the judge of whether the archive is readable.
std::vector<std::uint64_t> find_names_with_nul(int descriptor) {
  std::vector<std::uint64_t> found;
  struct stat status;
  if (::fstat(descriptor, &status) != 0 || status.st_size < 22) return found;
  const auto file_size = static_cast<std::uint64_t>(status.st_size);

  // The end-of-directory record is in the last 22 bytes plus at most a 65535-byte comment.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::vector<unsigned char> tail(tail_size);
  if (!read_exactly(descriptor, tail.data(), tail.size(), file_size - tail_size)) return found;
  std::uint64_t end_record = tail_size - 22;
  for (;; --end_record) {
    if (std::memcmp(&tail[end_record], "PK\x05\x06", 4) == 0) break;
    if (end_record == 0) return found;
  }
  const unsigned char* record = &tail[end_record];
  std::uint64_t entries = little_endian(record + 10, 2);
  std::uint64_t offset = little_endian(record + 16, 4);
  if (entries == 0xFFFF || offset == 0xFFFFFFFF) {
    // Zip64: the locator just before the record points at the Zip64 end-of-directory record.
    const std::uint64_t locator_position = file_size - tail_size + end_record;
    if (locator_position < 20) return found;
    std::array<unsigned char, 20> locator;
    std::array<unsigned char, 56> record64;
    if (!read_exactly(descriptor, locator.data(), locator.size(), locator_position - 20) ||
        std::memcmp(locator.data(), "PK\x06\x07", 4) != 0 ||
        !read_exactly(descriptor, record64.data(), record64.size(),
                      little_endian(locator.data() + 8, 8)) ||
        std::memcmp(record64.data(), "PK\x06\x06", 4) != 0) {
      return found;
    }
    entries = little_endian(record64.data() + 32, 8);
    offset = little_endian(record64.data() + 48, 8);
  }

  std::array<unsigned char, 46> header;
  std::vector<unsigned char> name;
  for (std::uint64_t index = 0; index < entries; ++index) {
    if (!read_exactly(descriptor, header.data(), header.size(), offset) ||
        std::memcmp(header.data(), "PK\x01\x02", 4) != 0) {
      return found;
    }
    const std::uint64_t name_length = little_endian(header.data() + 28, 2);
    const std::uint64_t extra_length = little_endian(header.data() + 30, 2);
    const std::uint64_t comment_length = little_endian(header.data() + 32, 2);
    name.resize(name_length);
    if (!read_exactly(descriptor, name.data(), name.size(), offset + header.size())) return found;
    if (std::find(name.begin(), name.end(), 0) != name.end()) found.push_back(index);
    offset += header.size() + name_length + extra_length + comment_length;
  }
  return found;
}

bool is_separator(char character) {
  return character == '/' || character == '\\';
}

}  // namespace

bool ZipEntry::is_folder() const {
  return !name.empty() && is_separator(name.back());
}

std::optional<fs::path> ZipEntry::relative_path() const {
  if (name_has_nul) return std::nullopt;
  return safe_relative_path(name);
}

std::optional<fs::path> safe_relative_path(std::string_view stored_name) {
  const auto parts =
      safe_relative_parts(stored_name, {.backslash_separates = true, .resolve_dot_dot = true});
  if (!parts || parts->empty()) return std::nullopt;
  fs::path result;
  for (std::string_view part : *parts) result /= fs::path(std::string(part));
  return result;
}

ZipArchive::ZipArchive(::zip* archive, std::vector<std::uint64_t> names_with_nul)
    : archive_(archive), names_with_nul_(std::move(names_with_nul)) {}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      names_with_nul_(std::move(other.names_with_nul_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    names_with_nul_ = std::move(other.names_with_nul_);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  // Read-only: discarding frees everything without writing anything back.
  if (archive_ != nullptr) zip_discard(archive_);
}

Result<ZipArchive> ZipArchive::from_descriptor(int descriptor) {
  std::vector<std::uint64_t> names_with_nul = find_names_with_nul(descriptor);
  int code = 0;
  // zip_fdopen works on a duplicate and closes `descriptor` only when it succeeds.
  ::zip* archive = zip_fdopen(descriptor, ZIP_RDONLY, &code);
  if (archive == nullptr) {
    ::close(descriptor);
    return fail(zip_code_text(code));
  }
  return ZipArchive(archive, std::move(names_with_nul));
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<ZipEntry> ZipArchive::entry(std::uint64_t index) const {
  zip_stat_t status;
  zip_stat_init(&status);
  if (zip_stat_index(archive_, index, 0, &status) != 0) {
    return fail(zip_error_text(zip_get_error(archive_)));
  }
  if ((status.valid & ZIP_STAT_NAME) == 0 || (status.valid & ZIP_STAT_SIZE) == 0) {
    return fail(zip_code_text(ZIP_ER_INCONS));
  }
  if ((status.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && status.encryption_method != ZIP_EM_NONE) {
    return fail(zip_code_text(ZIP_ER_ENCRNOTSUPP));
  }
  if ((status.valid & ZIP_STAT_COMP_METHOD) != 0 &&
      !zip_compression_method_supported(status.comp_method, 0)) {
    return fail(zip_code_text(ZIP_ER_COMPNOTSUPP));
  }
  return ZipEntry{
      .index = index,
      .name = status.name,
      .name_has_nul = std::binary_search(names_with_nul_.begin(), names_with_nul_.end(), index),
      .size = status.size,
  };
}

Status ZipArchive::copy_to(std::uint64_t index, int descriptor, std::span<char> buffer) const {
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return fail(zip_error_text(zip_get_error(archive_)));
  for (;;) {
    const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    if (got < 0) {
      std::string text = zip_error_text(zip_file_get_error(file));
      zip_fclose(file);
      return fail(std::move(text));
    }
    if (got == 0) break;
    if (auto written =
            write_all(descriptor, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        !written) {
      zip_fclose(file);
      return fail_system("", written.error());
    }
  }
  // Closing reports a CRC mismatch found at the end of the data.
  const int closed = zip_fclose(file);
  if (closed != 0) return fail(zip_code_text(closed));
  return {};
}

}  // namespace skarnwold
