// One gzip member written and read by several workers. The writer cuts the
// input into fixed blocks and deflates each on its own, with no dictionary
// carried over, ending every block but the last with a full flush; the
// header's extra field holds the compressed size of each block, so a reader
// can hand the blocks to several inflaters at once. Any gzip reader accepts
// the member (it skips the extra field), and its bytes depend only on the
// input and the compression settings, never on the number of workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorv::snapshot {

// Uncompressed bytes per block. Independent blocks cost ratio, the more the
// smaller they are (on source trees about 6% at 128 KiB, 1.5% at 512 KiB,
// under 1% at 1 MiB); larger ones leave fewer blocks to share out.
inline constexpr size_t kGzipBlockSize = 1024 * 1024;
// Blocks of a member too small to give every worker a block of the size
// above: a few megabytes in one-megabyte blocks would keep most workers idle
// while each deflates a block on its own.
inline constexpr size_t kGzipSmallBlockSize = 256 * 1024;
// Blocks queued or in work per worker before the writer or reader waits.
inline constexpr size_t kGzipBlocksPerWorker = 2;
// The extra subfield holding the block index: its two identifier bytes, then
// a format byte, the uncompressed block size and each block's compressed
// size, all little-endian 32-bit.
inline constexpr char kGzipIndexID[2] = {'Z', 'B'};
inline constexpr unsigned char kGzipIndexFormat = 1;
// Compressed bytes a reader takes from its source ahead of the blocks in work.
inline constexpr size_t kGzipReadAhead = 32 * 1024 * 1024;
// Largest block a reader takes from an index, which bounds its memory.
inline constexpr size_t kGzipMaxIndexedBlock = 16 * 1024 * 1024;

// The compression level and, where set, how far deflate searches for
// matches (zlib's deflateTune); zeros keep the level's own search.
struct DeflateEffort {
  int level = 6;
  int good_length = 0;
  int max_lazy = 0;
  int nice_length = 0;
  int max_chain = 0;
  bool operator==(const DeflateEffort&) const = default;
};

// What snapshot archives are written with: level 6 with half its match
// search, about a fifth less work for archives 1-2% larger than gzip -6
// makes of a source tree.
inline constexpr DeflateEffort kSnapshotDeflate{
    .level = 6, .good_length = 8, .max_lazy = 16, .nice_length = 128, .max_chain = 64};

class ParallelGzipWriter {
 public:
  // Receives the compressed blocks and the trailer in order; throws to fail
  // the write.
  using Sink = std::function<void(const char* data, size_t size)>;

  // workers 0 means one per core; 1 deflates on the calling thread. The
  // input is cut into blocks of block_size bytes (at most
  // kGzipMaxIndexedBlock).
  ParallelGzipWriter(Sink sink, DeflateEffort effort, unsigned workers, size_t block_size = kGzipBlockSize);
  // Stops the workers; what was not finished is dropped.
  ~ParallelGzipWriter();
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  // Throws Error when deflating or the sink fails.
  void write(const void* data, size_t size);
  // Deflates the rest and writes the trailer; returns the member's header,
  // which goes before everything the sink received. A member of more blocks
  // than the extra field can list gets a header without the index. Throws
  // Error as write().
  std::string finish();

  unsigned workers() const { return workers_; }

 private:
  struct Block;
  void submit(bool last);
  void writeOldest();
  void work();

  Sink sink_;
  DeflateEffort effort_;
  unsigned workers_;
  size_t block_size_;
  std::string pending_;  // input not yet handed to a block
  bool finished_ = false;
  std::uint32_t crc_ = 0;
  std::uint64_t total_ = 0;
  std::vector<std::uint32_t> block_sizes_;  // compressed, in order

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

// Reads one gzip member and checks its trailer. The blocks of a member with
// the index above are inflated by several workers while a thread of the
// reader's own reads ahead from the source; any other member is inflated on
// the calling thread. Whatever follows the member is ignored.
class ParallelGzipReader {
 public:
  // Fills buf with up to n compressed bytes; returns 0 only at the end.
  // Throws to fail the read.
  using Source = std::function<size_t(char* buf, size_t n)>;

  // workers 0 means one per core. Reads nothing yet.
  ParallelGzipReader(Source source, unsigned workers);
  // Stops the workers and the read-ahead, which may first wait for the
  // source's current read to return.
  ~ParallelGzipReader();
  ParallelGzipReader(const ParallelGzipReader&) = delete;
  ParallelGzipReader& operator=(const ParallelGzipReader&) = delete;

  // Reads and checks the header. Throws EndOfFile for an empty source,
  // UnexpectedEndOfFile for a short header, Error "invalid gzip header", or
  // the source's failure.
  void open();
  // The next bytes of content, valid until the next call; empty once the
  // whole member has been read and its trailer matched. Opens first when
  // needed. Throws UnexpectedEndOfFile for a short member, Error "invalid
  // compressed data", "invalid gzip block index", "gzip checksum does not
  // match", or the source's failure.
  std::string_view next();
  // The same, copied: up to n bytes; 0 at the end.
  size_t read(char* buf, size_t n);
  // Whether the blocks are inflated by the workers.
  bool parallel() const { return !index_.empty(); }

 private:
  struct Block;
  struct Inflater;
  size_t fill(size_t n);
  void takeIndex(const std::string& extra);
  std::string_view nextSequential();
  std::string_view nextParallel();
  void readAhead();
  void work();
  void checkTrailer(const char* trailer);
  std::shared_ptr<Block> spareBlock();

  Source source_;
  unsigned workers_;
  // Compressed bytes taken from the source, not yet used, before the
  // read-ahead starts and when reading in sequence.
  std::string in_;
  size_t in_pos_ = 0;
  bool opened_ = false;
  bool ended_ = false;
  std::uint32_t crc_ = 0;
  std::uint64_t total_ = 0;
  std::unique_ptr<Inflater> inflater_;  // sequential reading
  std::unique_ptr<char[]> out_;         // sequential reading's output
  bool stream_ended_ = false;
  std::string_view pending_;  // what next() gave and read() has not yet copied

  // Parallel reading: uncompressed block size and compressed block sizes.
  std::uint32_t block_size_ = 0;
  std::vector<std::uint32_t> index_;
  std::shared_ptr<Block> current_;  // handed out last
  size_t next_block_ = 0;           // the next block to hand out

  std::mutex mu_;
  std::condition_variable room_;   // the read-ahead may take more
  std::condition_variable work_;   // a worker may take a block
  std::condition_variable ready_;  // the oldest block is done, or the source failed
  std::deque<std::shared_ptr<Block>> in_order_;  // read from the source, not yet handed out
  std::deque<std::shared_ptr<Block>> queue_;     // read, not yet taken by a worker
  std::vector<std::shared_ptr<Block>> spare_;    // handed out, their buffers kept for reuse
  size_t ahead_bytes_ = 0;  // compressed bytes of the blocks in in_order_
  size_t inflating_ = 0;    // blocks taken by a worker and not yet handed out
  std::string trailer_;
  std::exception_ptr source_error_;
  bool source_done_ = false;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace zorv::snapshot
