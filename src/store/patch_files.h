#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/download.h"
#include "net/http.h"
#include "store/chunks_on_disk.h"
#include "store/index.h"

// Client files written from the signed store's chunks: what the player already has is used where
// it can be, and only the chunks nobody has are fetched. The update, the first install (a patch
// from nothing) and a repair all come through here.
namespace skarnwold::store {

struct ChunkProgress {
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  // The bytes of chunk objects fetched so far and in all, as they travel (compressed).
  std::uint64_t fetched = 0;
  std::uint64_t to_fetch = 0;
  // The file being written; empty once every file is in place.
  std::string current_file;
};

struct ChunkPatchOptions {
  // Made when missing; every file operation stays beneath it.
  std::filesystem::path game_folder;
  // The call's own folder, outside the game folder, where a fetched chunk that more than one place
  // takes waits for the later ones (every other chunk goes from memory straight into its file).
  // What a stopped or failed call kept there serves the next call; a call that succeeds removes
  // the folder.
  std::filesystem::path staging;
  // The host's base addresses, each ending in "/", in the order they are tried (mirrors after the
  // host).
  std::vector<std::string> addresses;
  // The transfers' client: CA bundle, time limits, the player's cancel, shared connections.
  http::ClientOptions client_options;
  RetryPolicy retry;
  // What leads the player's sentence when the call fails ("The game files could not be updated").
  std::string lead;
  // The whole text of a call the player stopped.
  std::string cancelled_text;
  // What a look at the game folder (look_at_files) found for `files`, in their order, when the
  // caller looked already, while the release was on its way; nothing: the call looks first.
  const std::vector<FileOnDisk>* looked = nullptr;
  // Hears the progress as files start and end and as chunks arrive, at most every 100 ms, and once
  // at the end.
  std::function<void(const ChunkProgress&)> on_progress;
  // Hears of a wait before a chunk's next attempt, with the progress so far.
  std::function<void(const ChunkProgress&, const RetryWait&)> on_retry_wait;
  // Called for each file once it holds the new bytes under its name (written now, or found so)
  // and that is durable on the disk, in the order given, with a descriptor of the file now at the
  // name (-1 when it cannot be opened).
  std::function<void(const IndexFile& file, int descriptor)> on_placed;
  // Each file's data is flushed to the disk before its rename, and its folder after the files
  // renamed before a wait for the network or the end. Off only to measure what that costs.
  bool flush = true;
};

struct ChunkPatchSummary {
  std::size_t files_written = 0;
  // Files that held the new bytes already.
  std::size_t files_in_place = 0;
  std::size_t chunks_fetched = 0;
  std::uint64_t bytes_fetched = 0;
  // Chunks taken from files on disk (their old versions, files written earlier in the call, the
  // part of a temporary file an earlier call wrote) and from chunks fetched by an earlier call.
  std::size_t chunks_reused = 0;
};

// Writes `files` into the game folder, one after the other in the order given. For each file:
// its chunks come from what is on disk (the file's old version cut into chunks the same way, any
// other file's old version still there, files written earlier in this call, the part of its
// temporary file that an earlier call wrote for it, chunks an earlier call fetched), and the rest
// are fetched in the order the files take them, many at once; a chunk fetched once serves every
// file of the call that holds it. Three threads share the work: this one receives, a prover
// (ChunkProver) decompresses each object and proves it against its chunk's digest before a byte
// of it is used (a damaged one is asked of the next address), and a writer (FileWriter) writes
// each file into its temporary file (temporary_file_path), checks its length, flushes it and
// renames it over its name: the disk holds at most one file more than the client. Every byte is
// hashed once: a file whose every chunk was proven holds the index's bytes, and its digest is the
// index's without a second pass. A file that holds the new bytes already is left as it is.
//
// The first failure ends the call: the files before it stay written, none after it is touched.
// A damaged chunk ("The patch server sent a damaged chunk (DIGEST). …") or a file whose digest
// is not the index's leaves nothing of that file behind; after a stop (cancelled_text, looked at
// between chunks) or a failure of the network, its temporary file keeps the chunks already
// written, and the next call continues from there once it has proven them again.
Result<ChunkPatchSummary> patch_files(const std::vector<IndexFile>& files,
                                      const ChunkPatchOptions& options);

}  // namespace skarnwold::store
