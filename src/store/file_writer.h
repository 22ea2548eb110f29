#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/beneath.h"
#include "base/cancel.h"
#include "base/file_descriptor.h"
#include "base/result.h"
#include "store/index.h"
#include "store/patch_plan.h"

// The writer of a patch's files: it takes each file's chunks from where the plan says (the disk,
// or the transfers through the prover and a bounded queue) and writes the files one after the
// other, on a thread of its own, so that no disk work holds up a transfer. Every chunk it writes
// is proven against its digest in the signed index, once, before it is written (a fetched one by
// the prover, one from the disk as it is read), so a file whose every chunk was written holds the
// index's bytes, and its whole digest is the index's without a second pass over it.
namespace skarnwold::store {

// A fetched chunk handed on between the steps of a patch. From the transfers to the prover
// (ChunkProver): the object as the host sent it, and the address that sent it, to ask the next one
// should the object be damaged. From the prover to the writer: the chunk's proven bytes.
struct ArrivedChunk {
  std::size_t fetch = 0;  // an index into PatchPlan::fetches
  std::string bytes;
  std::string address;
};

// A hand-over between two steps of a patch, each on its own thread. It holds at most `byte_limit`
// bytes (a chunk larger than that still passes an empty queue), so memory stays bounded however far
// the transfers run ahead of the disk. Safe to use from any thread.
class ChunkQueue {
 public:
  explicit ChunkQueue(std::uint64_t byte_limit) : byte_limit_(byte_limit) {}

  // Waits while the queue is full; false when the writer has stopped (the chunk is dropped).
  bool push(ArrivedChunk chunk);
  // The next chunk, waiting for it; nothing once the queue is closed and empty, or refused.
  std::optional<ArrivedChunk> pop();
  // True when a pop() would wait.
  bool is_empty();
  // No more chunks come: pop() answers what is there, then nothing.
  void close();
  // The writer stopped: pushes and pops answer at once, and what waited is dropped.
  void refuse();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ArrivedChunk> chunks_;
  std::uint64_t bytes_ = 0;
  const std::uint64_t byte_limit_;
  bool closed_ = false;
  bool refused_ = false;
};

// The record beside a file's temporary part (temporary_file_path) that names the signed digest of
// the file the part is written for: ".NAME.skarnwold-tmp.sha256", shortened as a temporary name is
// near the file system's limit. A kept part counts for a file only when this record names the
// file's digest.
std::filesystem::path kept_part_record_path(const std::filesystem::path& temporary);

struct FileWriterOptions {
  // The game folder, opened beneath, and its path for texts.
  const BeneathFolder* game = nullptr;
  std::filesystem::path game_folder;
  // Where fetched chunks taken more than once wait for their later places, one file per digest.
  std::filesystem::path staging;
  // What leads the player's sentence when a file cannot be written.
  std::string lead;
  const CancelFlag* cancel = nullptr;
  // Flush each file's data before its rename and its folder after the batch. Off only to measure
  // what the flushes cost.
  bool flush = true;
  // Hears of a file that the writer starts, and of one under its name (written or found so).
  std::function<void(std::size_t file)> on_started;
  std::function<void(std::size_t file)> on_placed;
  // Hears of each file under its name once that is durable on the disk, in the order given, with
  // a descriptor of the file now at the name (-1 when it cannot be opened).
  std::function<void(std::size_t file, int descriptor)> on_durable;
};

// How the writer ended.
enum class WriterEnd {
  written,    // every file is in place
  cancelled,  // the player stopped it between two chunks
  starved,    // the queue closed before a chunk the next file needs came
  failed,     // the disk, or a file that is not what the index says: see the error
};

class FileWriter {
 public:
  // The steps of one file; each moves to the next, or the writer ends.
  enum class State {
    open,    // the temporary file is opened (a kept part proven and continued, else made empty)
    write,   // the chunks are written, one by one
    verify,  // the whole length is the index's (each chunk was proven as it was written)
    flush,   // the data reaches the disk: with the next files' in one batch, when flushing
    rename,  // the file takes its name
  };

  FileWriter(const std::vector<IndexFile>& files, const PatchPlan& plan,
             const FileWriterOptions& options, ChunkQueue& queue);

  // Writes every file of the plan in order, on the calling thread. Files before the end stay
  // written and are reported durable; the file being written keeps its temporary part (with its
  // record) for the next call, except after drop_current().
  WriterEnd run();
  // The failure behind WriterEnd::failed, worded for the player.
  const Error& error() const { return error_; }
  // Removes the temporary part of the file the writer stopped in.
  void drop_current();
  std::size_t files_written() const { return files_written_; }
  std::size_t files_in_place() const { return files_in_place_; }

 private:
  std::optional<WriterEnd> write_file(std::size_t file);
  std::optional<WriterEnd> open(std::size_t file);
  std::optional<WriterEnd> write(std::size_t file);
  std::optional<WriterEnd> verify(std::size_t file);
  std::optional<WriterEnd> flush(std::size_t file);
  std::optional<WriterEnd> rename(std::size_t file);
  // The bytes of one chunk of the file, from where the plan says.
  std::optional<WriterEnd> bytes_of(std::size_t file, std::size_t chunk, std::string& bytes);
  std::optional<WriterEnd> read_place(std::size_t file, std::uint64_t offset,
                                      const ChunkReference& chunk, std::string& bytes);
  std::optional<WriterEnd> read_staged(const ChunkReference& chunk, std::string& bytes);
  std::optional<WriterEnd> receive(std::size_t fetch, std::string& bytes);
  // Flushes the files written whole and waiting (finishing_) all at once, then gives each its
  // name in order. A file whose flush failed, and those after it, keep their temporary parts.
  std::optional<WriterEnd> finish_written();
  // Makes the files renamed so far durable (their folders flushed) and reports them.
  std::optional<WriterEnd> make_durable();
  WriterEnd fail_local(std::string_view sentence, std::string_view details);
  WriterEnd fail_system(int error_number, std::string_view what, const std::filesystem::path& path);
  WriterEnd fail_linked(std::size_t file, int error_number, std::string_view what,
                        const std::filesystem::path& path);

  const std::vector<IndexFile>& files_;
  const PatchPlan& plan_;
  const FileWriterOptions& options_;
  ChunkQueue& queue_;
  Error error_;
  std::size_t files_written_ = 0;
  std::size_t files_in_place_ = 0;

  // The file being written: its state, its temporary file, and how far.
  std::optional<std::size_t> current_;
  State state_ = State::open;
  FileDescriptor temporary_;
  std::size_t chunk_ = 0;
  std::uint64_t written_ = 0;
  // Where the disk was last asked to start writing up to.
  std::uint64_t written_back_ = 0;
  // The file read last for chunks on disk.
  std::optional<std::size_t> source_file_;
  FileDescriptor source_;
  // The fetches received from the queue so far.
  std::vector<bool> received_;
  // For each file, the fetches whose staged objects go once it is in place.
  std::vector<std::vector<std::size_t>> staged_until_;
  // Files written whole whose data is still to be flushed before they take their names, in
  // order: the disk takes many flushes at once far faster than one after the other. A file found
  // in place meanwhile waits among them (without a descriptor), to be reported in its turn.
  struct Finished {
    std::size_t file = 0;
    FileDescriptor descriptor;
  };
  std::vector<Finished> finishing_;
  std::uint64_t finishing_bytes_ = 0;
  // Files under their name whose folders are not yet flushed, in order.
  std::vector<std::size_t> not_yet_durable_;
};

}  // namespace skarnwold::store
