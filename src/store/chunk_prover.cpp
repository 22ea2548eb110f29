/*
 * Runs as the middle stage between two queues: objects are popped in order, checked, replaced
 * through the refetch callback when the check fails, and pushed on, with a stop on either side
 * passed to the other through close() or refuse().
 */
#include "store/chunk_prover.h"

#include <utility>

#include "store/index.h"

namespace skarnwold::store {

ChunkProver::ChunkProver(const PatchPlan& plan, ChunkQueue& arrived, ChunkQueue& proven,
                         ChunkRefetch refetch)
    : plan_(plan), arrived_(arrived), proven_(proven), refetch_(std::move(refetch)) {}

void ChunkProver::run() {
  while (std::optional<ArrivedChunk> arrived = arrived_.pop()) {
    const ChunkReference& chunk = plan_.fetches[arrived->fetch].chunk;
    Result<std::string> bytes = read_chunk_object(arrived->bytes, chunk);
    std::optional<std::string> whole;
    if (bytes) {
      whole = *std::move(bytes);
    } else if (refetch_) {
      whole = refetch_(arrived->fetch, arrived->address);
    }
    if (!whole) {
      damaged_ = arrived->fetch;
      // Refusing empties the queue and wakes a push() that waits for room; otherwise the receiving
      // thread could wait for ever.
      arrived_.refuse();
      break;
    }
    if (!proven_.push({.fetch = arrived->fetch, .bytes = *std::move(whole)})) {
      arrived_.refuse();
      return;
    }
  }
  proven_.close();
}

}  // namespace skarnwold::store
