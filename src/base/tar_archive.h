#pragma once

#include <filesystem>
#include <memory>

#include "base/file_descriptor.h"
#include "base/result.h"

namespace skarnwold {

// A gzip-compressed tar archive on disk, read as a stream: the file goes through a buffered
// reader and a streaming gzip decoder, so memory stays small whatever the archive's size.
class TarGzArchive {
 public:
  // Opens the file for reading. The error is the system's text, such as "No such file or
  // directory".
  static Result<TarGzArchive> open(const std::filesystem::path& file);

  // Unpacks every entry into `destination`, an existing folder. Files of the same name are
  // replaced; other files already there stay. Nothing is ever written outside the folder: entries
  // named by an absolute path or with a ".." component, symbolic links whose target lies outside
  // the folder, hard links to anything outside it, devices, FIFOs and sockets are skipped, and an
  // entry that would be written through a symbolic link already on disk ends the unpacking. The
  // error is the decoder's or the file system's text ("Unrecognized archive format", "Truncated
  // input file"); the archive must be gzip-compressed. Entries unpacked before a failure stay.
  Status extract_to(const std::filesystem::path& destination);

 private:
  explicit TarGzArchive(FileDescriptor file) : file_(std::move(file)) {}
  FileDescriptor file_;
};

}  // namespace skarnwold
