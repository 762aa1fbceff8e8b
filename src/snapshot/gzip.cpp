#include "snapshot/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/error.h"

namespace zorv::snapshot {

namespace {

// Raw deflate (no zlib wrapper): the gzip header and trailer are ours.
constexpr int kRawDeflateWindowBits = -15;
constexpr int kMemLevel = 8;
// 10-byte header: magic, deflate, no flags, mtime 0, no extra flags, Unix.
constexpr unsigned char kGzipHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// Deflate's output for one block. Unlike a string it is not zeroed when it
// grows: a block's bound is far more than a compressible block fills, and
// fresh pages are slow to fault in.
struct OutputBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;

  // Room for at least n bytes, keeping the first `size`.
  void reserve(size_t n) {
    if (n <= capacity) return;
    std::unique_ptr<char[]> bigger(new char[n]);
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = n;
  }
};

// A deflate stream reused for many blocks: a reset returns it to exactly the
// state a fresh one starts in, without allocating its window again.
class Deflater {
 public:
  explicit Deflater(int level) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, level, Z_DEFLATED, kRawDeflateWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw Error("initialise deflate");
    }
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Deflates input[dict_size:] primed with input[:dict_size] into out (its
  // capacity reused); a sync flush ends every block but the last, which ends
  // the deflate stream.
  void run(const std::string& input, size_t dict_size, bool last, OutputBuffer& out) {
    if (deflateReset(&z_) != Z_OK) throw Error("reset deflate");
    if (dict_size > 0 &&
        deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(dict_size)) !=
            Z_OK) {
      throw Error("set deflate dictionary");
    }
    size_t len = input.size() - dict_size;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + dict_size));
    z_.avail_in = static_cast<uInt>(len);
    // Room for the worst case plus the flush marker; grown if ever short.
    out.size = 0;
    out.reserve(deflateBound(&z_, static_cast<uLong>(len)) + 16);
    int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data.get() + out.size);
      z_.avail_out = static_cast<uInt>(out.capacity - out.size);
      int rc = deflate(&z_, flush);
      out.size = out.capacity - z_.avail_out;
      if (rc == Z_STREAM_ERROR) throw Error("deflate snapshot block");
      bool done = last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0);
      if (done) break;
      out.reserve(out.capacity * 2);
    }
  }

 private:
  z_stream z_;
};

void putLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

struct ParallelGzipWriter::Block {
  std::string input;  // dictionary then data
  size_t dict_size = 0;
  size_t data_size = 0;
  bool last = false;
  OutputBuffer output;
  std::uint32_t crc = 0;
  bool done = false;
  std::exception_ptr error;

  void run(Deflater& d) {
    try {
      const auto* data = reinterpret_cast<const Bytef*>(input.data() + dict_size);
      crc = static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(data_size)));
      d.run(input, dict_size, last, output);
    } catch (...) {
      error = std::current_exception();
    }
  }
};

ParallelGzipWriter::ParallelGzipWriter(Sink sink, int level, unsigned workers)
    : sink_(std::move(sink)), level_(level), workers_(workers) {
  if (workers_ == 0) workers_ = std::max(1u, std::thread::hardware_concurrency());
  pending_.reserve(kGzipBlockSize);
  if (workers_ > 1) {
    threads_.reserve(workers_);
    for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
  }
}

ParallelGzipWriter::~ParallelGzipWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  threads_.clear();  // joins
}

void ParallelGzipWriter::write(const void* data, size_t size) {
  if (finished_) throw Error("write to a finished gzip stream");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    size_t n = std::min(size, kGzipBlockSize - pending_.size());
    pending_.append(p, n);
    p += n;
    size -= n;
    if (pending_.size() == kGzipBlockSize) submit(false);
  }
}

void ParallelGzipWriter::finish() {
  if (finished_) throw Error("gzip stream already finished");
  finished_ = true;
  submit(true);
  while (!in_order_.empty()) writeOldest();
  unsigned char trailer[8];
  putLe32(trailer, crc_);
  putLe32(trailer + 4, static_cast<std::uint32_t>(total_));  // the size modulo 2^32
  sink_(reinterpret_cast<const char*>(trailer), sizeof trailer);
}

void ParallelGzipWriter::submit(bool last) {
  std::shared_ptr<Block> b;
  if (spare_.empty()) {
    b = std::make_shared<Block>();
  } else {
    b = std::move(spare_.back());
    spare_.pop_back();
  }
  b->dict_size = tail_.size();
  b->data_size = pending_.size();
  b->last = last;
  b->input.assign(tail_);
  b->input += pending_;
  size_t keep = std::min(b->input.size(), kGzipDictionarySize);
  tail_.assign(b->input, b->input.size() - keep, keep);
  pending_.clear();

  if (threads_.empty()) {
    thread_local std::unique_ptr<Deflater> inline_deflater;
    thread_local int inline_level = -1;
    if (!inline_deflater || inline_level != level_) {
      inline_deflater = std::make_unique<Deflater>(level_);
      inline_level = level_;
    }
    b->run(*inline_deflater);
    b->done = true;
    in_order_.push_back(std::move(b));
    writeOldest();
    return;
  }
  {
    std::lock_guard lock(mu_);
    in_order_.push_back(b);
    queue_.push_back(std::move(b));
  }
  work_ready_.notify_one();
  // Bounded memory: wait for the oldest block once enough are in flight.
  while (in_order_.size() >= workers_ * kGzipBlocksPerWorker) writeOldest();
}

void ParallelGzipWriter::writeOldest() {
  std::shared_ptr<Block> b;
  {
    std::unique_lock lock(mu_);
    block_done_.wait(lock, [&] { return in_order_.front()->done; });
    b = std::move(in_order_.front());
    in_order_.pop_front();
  }
  if (b->error) std::rethrow_exception(b->error);
  if (!header_written_) {
    sink_(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
    header_written_ = true;
  }
  crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->data_size)));
  total_ += b->data_size;
  if (b->output.size > 0) sink_(b->output.data.get(), b->output.size);
  b->done = false;
  b->output.size = 0;
  spare_.push_back(std::move(b));
}

void ParallelGzipWriter::work() {
  std::unique_ptr<Deflater> d;
  std::exception_ptr init_error;
  try {
    d = std::make_unique<Deflater>(level_);
  } catch (...) {
    init_error = std::current_exception();
  }
  for (;;) {
    std::shared_ptr<Block> b;
    {
      std::unique_lock lock(mu_);
      work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    if (d) {
      b->run(*d);
    } else {
      b->error = init_error;
    }
    {
      std::lock_guard lock(mu_);
      b->done = true;
    }
    block_done_.notify_all();
  }
}

}  // namespace zorv::snapshot
