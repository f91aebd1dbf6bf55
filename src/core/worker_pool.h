// The process-wide worker pool: the tile codec's encoding and decoding cut their items into chunks
// (parallel_chunk_sizes) and run them here, and the screen capture copies a large picture in
// bands of rows, instead of starting threads for every call.
#pragma once

#include <cstddef>
#include <functional>

namespace core {

// The hardware threads the calling thread may run on (its CPU affinity where the system tells),
// 1 when the system cannot tell.
std::size_t hardware_threads();

// Runs chunk(0) .. chunk(chunks - 1), each exactly once, and returns when all of them are done.
// One chunk runs on the calling thread; with more, the calling thread runs chunks beside the
// pool's workers. The pool grows on demand to one worker less than the hardware threads of its
// busiest caller (fewer when a call has fewer chunks), and its workers live as long as the
// process. Workers the system refuses to start are
// left out: the calling thread then runs what no worker takes. Safe from any number of threads
// at once. An exception thrown by a chunk is rethrown here after every chunk has ended.
void run_chunks(std::size_t chunks, const std::function<void(std::size_t chunk)>& chunk);

// What runs a batch's chunks: run_chunks, or a caller's own (a test that claims them in another
// order). It must run every chunk exactly once before it returns.
using ChunkRunner = std::function<void(std::size_t chunks, const std::function<void(std::size_t chunk)>& chunk)>;

}  // namespace core
