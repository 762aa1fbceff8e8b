// One gzip member written by several deflate workers: the input is cut into
// fixed blocks, each deflated on its own with the 32 KiB before it as its
// dictionary, and the pieces joined in order. Any gzip reader accepts the
// result, and its bytes depend only on the input and the level, never on the
// number of workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorv::snapshot {

// Uncompressed bytes per block; smaller blocks cost ratio, larger ones memory.
inline constexpr size_t kGzipBlockSize = 128 * 1024;
// Deflate's window: what a block may refer back to in the one before it.
inline constexpr size_t kGzipDictionarySize = 32 * 1024;
// Blocks queued or deflating per worker before write() waits for the oldest.
inline constexpr size_t kGzipBlocksPerWorker = 2;

class ParallelGzipWriter {
 public:
  // Receives the compressed bytes in order; throws to fail the write.
  using Sink = std::function<void(const char* data, size_t size)>;

  // workers 0 means one per core; 1 deflates on the calling thread.
  ParallelGzipWriter(Sink sink, int level, unsigned workers);
  // Stops the workers; what was not finished is dropped.
  ~ParallelGzipWriter();
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  // Throws Error when deflating or the sink fails.
  void write(const void* data, size_t size);
  // Deflates the rest and writes the trailer. Throws Error as write().
  void finish();

  unsigned workers() const { return workers_; }

 private:
  struct Block;
  void submit(bool last);
  void writeOldest();
  void work();

  Sink sink_;
  int level_;
  unsigned workers_;
  std::string pending_;  // input not yet handed to a block
  std::string tail_;     // the last kGzipDictionarySize bytes handed over
  bool header_written_ = false;
  bool finished_ = false;
  std::uint32_t crc_ = 0;
  std::uint64_t total_ = 0;

  std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable block_done_;
  std::deque<std::shared_ptr<Block>> in_order_;  // submitted, not yet written
  std::deque<std::shared_ptr<Block>> queue_;     // submitted, not yet taken by a worker
  // Written blocks kept with their buffers, so that every block after the
  // first few reuses memory instead of faulting in fresh pages. Only the
  // writing thread touches it.
  std::vector<std::shared_ptr<Block>> spare_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace zorv::snapshot
