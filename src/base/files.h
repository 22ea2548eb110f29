#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace skarnwold {

// "Exists" as the launcher means it: something is there once symbolic links are followed, of any
// kind. A dangling link does not exist.
bool path_exists(const std::filesystem::path& path);

// True when the path, once symbolic links are followed, is a folder.
bool is_folder(const std::filesystem::path& path);

// Creates the folder and any missing parents (0777 less the file-creation mask); an existing folder
// is fine. The error is the system's text, such as "Not a directory".
Status create_folders(const std::filesystem::path& path);

// The whole content of a file. The error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes the file in place: created when missing, its content replaced otherwise. The error is the
// system's text.
Status write_whole_file(const std::filesystem::path& path, std::string_view content);

// Replaces the file's content with `content` so that readers only ever see the old or the new
// content: the bytes go to a temporary file in the same folder, are flushed to disk and then
// renamed over the file. A new file gets 0666 less the file-creation mask. On failure the old file
// is untouched and no temporary file remains; the error is the system's text.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content);

// True when the open file lives on a FAT file system, which stamps modification times in
// two-second steps (a Linux file-system type; false wherever it cannot be told).
bool has_two_second_times(int descriptor);

}  // namespace skarnwold
