#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "store/file_writer.h"
#include "store/patch_plan.h"

// The step between a patch's transfers and its writer: each chunk object that arrived is
// decompressed and proven against its chunk's digest on a thread of its own, so that the thread
// that receives (TLS) does nothing else, and the writer is handed proven bytes only.
namespace skarnwold::store {

// Asks for the chunk of `fetch` again, of the addresses after `address`, once the object that
// `address` sent failed its proof: the proven bytes from the first that sends the object whole,
// or nothing when none does (or the player stopped the call meanwhile).
using ChunkRefetch =
    std::function<std::optional<std::string>(std::size_t fetch, const std::string& address)>;

class ChunkProver {
 public:
  // `arrived` holds the objects as the host sent them, `proven` gets their bytes; both outlive
  // the prover.
  ChunkProver(const PatchPlan& plan, ChunkQueue& arrived, ChunkQueue& proven, ChunkRefetch refetch);

  // Proves the chunks of `arrived` in order and hands each one's bytes to `proven`, on the
  // calling thread, until `arrived` is closed and empty, then closes `proven`. When the writer
  // stops (`proven` refuses), `arrived` is refused too, so that the transfers stop. A chunk that
  // fails its proof, and that no other address sends whole, stops it: the chunks before it are
  // handed on, `proven` is closed, `arrived` refused, and damaged() names the chunk's fetch.
  void run();
  // The fetch whose object was damaged at every address that had it, once run() returned.
  std::optional<std::size_t> damaged() const { return damaged_; }

 private:
  const PatchPlan& plan_;
  ChunkQueue& arrived_;
  ChunkQueue& proven_;
  ChunkRefetch refetch_;
  std::optional<std::size_t> damaged_;
};

}  // namespace skarnwold::store
