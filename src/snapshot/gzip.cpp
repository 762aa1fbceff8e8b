#include "snapshot/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/error.h"
#include "core/io.h"

namespace zorv::snapshot {

namespace {

// Raw deflate (no zlib wrapper): the gzip header and trailer are ours.
constexpr int kRawDeflateWindowBits = -15;
constexpr int kMemLevel = 8;
// The fixed part of the header: magic, deflate, flags, mtime 0, no extra
// flags, Unix.
constexpr size_t kGzipHeaderSize = 10;
constexpr unsigned char kGzipMagic0 = 0x1f, kGzipMagic1 = 0x8b, kGzipDeflate = 8, kGzipUnix = 3;
constexpr unsigned char kFlagHeaderCrc = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 16;
constexpr unsigned char kFlagsReserved = 0xe0;
constexpr size_t kGzipTrailerSize = 8;
// The extra field's length is 16 bits, and so is each subfield's.
constexpr size_t kMaxExtraField = 0xffff;
constexpr size_t kSubfieldHeader = 4;
constexpr size_t kIndexHead = 1 + 4;  // format byte, block size
// Compressed bytes taken from the source at a time when reading in sequence.
constexpr size_t kSourceRead = 256 * 1024;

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
  explicit Deflater(const DeflateEffort& effort) : effort_(effort) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, effort.level, Z_DEFLATED, kRawDeflateWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw Error("initialise deflate");
    }
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Deflates input into out (its capacity reused) from a fresh state; a full
  // flush ends every block but the last, which ends the deflate stream.
  void run(const std::string& input, bool last, OutputBuffer& out) {
    if (deflateReset(&z_) != Z_OK) throw Error("reset deflate");
    // A reset goes back to the level's own search.
    if (effort_.max_chain > 0 && deflateTune(&z_, effort_.good_length, effort_.max_lazy, effort_.nice_length,
                                             effort_.max_chain) != Z_OK) {
      throw Error("tune deflate");
    }
    size_t len = input.size();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(len);
    // Room for the worst case plus the flush marker; grown if ever short.
    out.size = 0;
    out.reserve(deflateBound(&z_, static_cast<uLong>(len)) + 16);
    int flush = last ? Z_FINISH : Z_FULL_FLUSH;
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
  DeflateEffort effort_;
  z_stream z_;
};

void putLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void appendLe32(std::string& out, std::uint32_t v) {
  unsigned char b[4];
  putLe32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

void appendLe16(std::string& out, size_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
         static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

size_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<size_t>(u[0]) | static_cast<size_t>(u[1]) << 8;
}

Error badData() { return Error("invalid compressed data"); }
Error badIndex() { return Error("invalid gzip block index"); }

}  // namespace

struct ParallelGzipWriter::Block {
  std::string input;
  bool last = false;
  OutputBuffer output;
  std::uint32_t crc = 0;
  bool done = false;
  std::exception_ptr error;

  void run(Deflater& d) {
    try {
      crc = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
      d.run(input, last, output);
    } catch (...) {
      error = std::current_exception();
    }
  }
};

ParallelGzipWriter::ParallelGzipWriter(Sink sink, DeflateEffort effort, unsigned workers, size_t block_size)
    : sink_(std::move(sink)), effort_(effort), workers_(workers), block_size_(block_size) {
  if (block_size_ == 0 || block_size_ > kGzipMaxIndexedBlock) throw Error("gzip block size out of range");
  if (workers_ == 0) workers_ = std::max(1u, std::thread::hardware_concurrency());
  pending_.reserve(block_size_);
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
    size_t n = std::min(size, block_size_ - pending_.size());
    pending_.append(p, n);
    p += n;
    size -= n;
    if (pending_.size() == block_size_) submit(false);
  }
}

std::string ParallelGzipWriter::finish() {
  if (finished_) throw Error("gzip stream already finished");
  finished_ = true;
  submit(true);
  while (!in_order_.empty()) writeOldest();
  unsigned char trailer[kGzipTrailerSize];
  putLe32(trailer, crc_);
  putLe32(trailer + 4, static_cast<std::uint32_t>(total_));  // the size modulo 2^32
  sink_(reinterpret_cast<const char*>(trailer), sizeof trailer);

  const size_t index_size = kIndexHead + 4 * block_sizes_.size();
  const bool indexed = kSubfieldHeader + index_size <= kMaxExtraField;
  std::string header = {static_cast<char>(kGzipMagic0), static_cast<char>(kGzipMagic1),
                        static_cast<char>(kGzipDeflate), static_cast<char>(indexed ? kFlagExtra : 0)};
  header.append(5, '\0');  // mtime 0, no extra flags
  header += static_cast<char>(kGzipUnix);
  if (indexed) {
    appendLe16(header, kSubfieldHeader + index_size);
    header.append(kGzipIndexID, 2);
    appendLe16(header, index_size);
    header += static_cast<char>(kGzipIndexFormat);
    appendLe32(header, static_cast<std::uint32_t>(block_size_));
    for (auto size : block_sizes_) appendLe32(header, size);
  }
  return header;
}

void ParallelGzipWriter::submit(bool last) {
  std::shared_ptr<Block> b;
  if (spare_.empty()) {
    b = std::make_shared<Block>();
  } else {
    b = std::move(spare_.back());
    spare_.pop_back();
  }
  b->last = last;
  b->input.swap(pending_);
  pending_.clear();
  pending_.reserve(block_size_);

  if (threads_.empty()) {
    thread_local std::unique_ptr<Deflater> inline_deflater;
    thread_local DeflateEffort inline_effort;
    if (!inline_deflater || inline_effort != effort_) {
      inline_deflater = std::make_unique<Deflater>(effort_);
      inline_effort = effort_;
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
  crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->input.size())));
  total_ += b->input.size();
  block_sizes_.push_back(static_cast<std::uint32_t>(b->output.size));
  if (b->output.size > 0) sink_(b->output.data.get(), b->output.size);
  b->done = false;
  b->output.size = 0;
  spare_.push_back(std::move(b));
}

void ParallelGzipWriter::work() {
  std::unique_ptr<Deflater> d;
  std::exception_ptr init_error;
  try {
    d = std::make_unique<Deflater>(effort_);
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

// --- reading ----------------------------------------------------------------

// A raw inflate stream reused for many blocks, reset between them.
struct ParallelGzipReader::Inflater {
  z_stream z;
  Inflater() {
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, kRawDeflateWindowBits) != Z_OK) throw Error("initialise inflate");
  }
  ~Inflater() { inflateEnd(&z); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

struct ParallelGzipReader::Block {
  std::string input;
  bool last = false;
  std::unique_ptr<char[]> output;
  size_t capacity = 0;
  size_t size = 0;
  std::uint32_t crc = 0;
  bool done = false;
  std::exception_ptr error;

  // Inflates the block on its own into output. A block before the last ends
  // with a full flush: all its input used, exactly block_size bytes out and
  // the stream not ended. The last ends the stream with its last byte.
  void run(Inflater& inf, size_t block_size) {
    try {
      if (inflateReset(&inf.z) != Z_OK) throw Error("reset inflate");
      if (capacity < block_size + 1) {
        output.reset(new char[block_size + 1]);
        capacity = block_size + 1;
      }
      inf.z.next_in = reinterpret_cast<Bytef*>(input.data());
      inf.z.avail_in = static_cast<uInt>(input.size());
      // One byte of room more than a block may hold shows a block too long.
      inf.z.next_out = reinterpret_cast<Bytef*>(output.get());
      inf.z.avail_out = static_cast<uInt>(block_size + 1);
      int rc = inflate(&inf.z, Z_SYNC_FLUSH);
      size = block_size + 1 - inf.z.avail_out;
      bool ended = rc == Z_STREAM_END;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw badData();
      if (inf.z.avail_in != 0 || ended != last || size > block_size || (!last && size != block_size)) throw badData();
      crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(output.get()), static_cast<uInt>(size)));
    } catch (...) {
      error = std::current_exception();
    }
  }
};

ParallelGzipReader::ParallelGzipReader(Source source, unsigned workers)
    : source_(std::move(source)), workers_(workers) {
  if (workers_ == 0) workers_ = std::max(1u, std::thread::hardware_concurrency());
}

ParallelGzipReader::~ParallelGzipReader() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  room_.notify_all();
  work_.notify_all();
  threads_.clear();  // joins
}

// Makes at least n bytes available at in_pos_, reading from the source as
// needed; returns how many are available (fewer only at the source's end).
size_t ParallelGzipReader::fill(size_t n) {
  if (in_pos_ > 0 && in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
  while (in_.size() - in_pos_ < n) {
    size_t have = in_.size();
    size_t want = std::max(n - (have - in_pos_), kSourceRead);
    in_.resize(have + want);
    size_t got = source_(in_.data() + have, want);
    in_.resize(have + got);
    if (got == 0) break;
  }
  return in_.size() - in_pos_;
}

void ParallelGzipReader::open() {
  if (opened_) return;
  opened_ = true;
  size_t have = fill(kGzipHeaderSize);
  if (have == 0) throw EndOfFile();
  if (have < kGzipHeaderSize) throw UnexpectedEndOfFile();
  const char* h = in_.data() + in_pos_;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(h[i]); };
  if (byte(0) != kGzipMagic0 || byte(1) != kGzipMagic1 || byte(2) != kGzipDeflate ||
      (byte(3) & kFlagsReserved) != 0) {
    throw Error("invalid gzip header");
  }
  const unsigned char flags = byte(3);
  in_pos_ += kGzipHeaderSize;
  auto take = [&](size_t n) {
    if (fill(n) < n) throw UnexpectedEndOfFile();
    std::string out = in_.substr(in_pos_, n);
    in_pos_ += n;
    return out;
  };
  auto skipString = [&] {
    for (;;) {
      if (fill(1) < 1) throw UnexpectedEndOfFile();
      if (in_[in_pos_++] == '\0') return;
    }
  };
  if (flags & kFlagExtra) {
    std::string len = take(2);
    takeIndex(take(le16(len.data())));
  }
  if (flags & kFlagName) skipString();
  if (flags & kFlagComment) skipString();
  if (flags & kFlagHeaderCrc) take(2);

  if (index_.empty()) {
    inflater_ = std::make_unique<Inflater>();
    out_.reset(new char[kSourceRead]);
    return;
  }
  threads_.reserve(workers_ + 1);
  for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
  threads_.emplace_back([this] { readAhead(); });
}

// Finds the index among the extra field's subfields; a member without one
// (or with one of another format) is read in sequence.
void ParallelGzipReader::takeIndex(const std::string& extra) {
  for (size_t at = 0; at + kSubfieldHeader <= extra.size();) {
    size_t len = le16(extra.data() + at + 2);
    if (at + kSubfieldHeader + len > extra.size()) throw Error("invalid gzip header");
    const char* data = extra.data() + at + kSubfieldHeader;
    if (extra[at] == kGzipIndexID[0] && extra[at + 1] == kGzipIndexID[1] && len >= kIndexHead &&
        static_cast<unsigned char>(data[0]) == kGzipIndexFormat) {
      if ((len - kIndexHead) % 4 != 0 || len == kIndexHead) throw badIndex();
      std::uint32_t block = le32(data + 1);
      if (block == 0 || block > kGzipMaxIndexedBlock) throw badIndex();
      std::vector<std::uint32_t> sizes;
      // A block of deflate data is never much longer than its content.
      const std::uint64_t longest = static_cast<std::uint64_t>(block) + block / 8 + 1024;
      for (size_t i = kIndexHead; i < len; i += 4) {
        std::uint32_t size = le32(data + i);
        if (size == 0 || size > longest) throw badIndex();
        sizes.push_back(size);
      }
      block_size_ = block;
      index_ = std::move(sizes);
      return;
    }
    at += kSubfieldHeader + len;
  }
}

std::string_view ParallelGzipReader::next() {
  open();
  // An empty block (the last, when the content fills the others exactly)
  // is no end.
  while (!ended_) {
    std::string_view out = parallel() ? nextParallel() : nextSequential();
    if (!out.empty()) return out;
  }
  return {};
}

size_t ParallelGzipReader::read(char* buf, size_t n) {
  if (pending_.empty()) pending_ = next();
  size_t out = std::min(n, pending_.size());
  if (out == 0) return 0;
  std::memcpy(buf, pending_.data(), out);
  pending_.remove_prefix(out);
  return out;
}

void ParallelGzipReader::checkTrailer(const char* trailer) {
  if (le32(trailer) != crc_ || le32(trailer + 4) != static_cast<std::uint32_t>(total_)) {
    throw Error("gzip checksum does not match");
  }
  ended_ = true;
}

std::string_view ParallelGzipReader::nextSequential() {
  z_stream& z = inflater_->z;
  char* buf = out_.get();
  while (!stream_ended_) {
    if (in_pos_ == in_.size() && fill(1) == 0) throw UnexpectedEndOfFile();
    z.next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);
    z.avail_in = static_cast<uInt>(in_.size() - in_pos_);
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(kSourceRead);
    int rc = inflate(&z, Z_NO_FLUSH);
    in_pos_ = in_.size() - z.avail_in;
    size_t out = static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - buf);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw badData();
    crc_ = static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(out)));
    total_ += out;
    stream_ended_ = rc == Z_STREAM_END;
    if (out > 0) return {buf, out};
  }
  if (fill(kGzipTrailerSize) < kGzipTrailerSize) throw UnexpectedEndOfFile();
  checkTrailer(in_.data() + in_pos_);
  in_pos_ += kGzipTrailerSize;
  return {};
}

// Under the lock: a block with buffers to reuse, or a new one.
std::shared_ptr<ParallelGzipReader::Block> ParallelGzipReader::spareBlock() {
  if (spare_.empty()) return std::make_shared<Block>();
  auto b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

// On its own thread: reads the blocks from the source straight into their
// buffers, in order and as fast as the source gives them while less than
// kGzipReadAhead compressed bytes wait to be handed out, then the trailer.
void ParallelGzipReader::readAhead() {
  try {
    for (size_t i = 0; i < index_.size(); ++i) {
      std::shared_ptr<Block> b;
      {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return stopping_ || ahead_bytes_ < kGzipReadAhead; });
        if (stopping_) return;
        b = spareBlock();
      }
      b->done = false;
      b->error = nullptr;
      b->size = 0;
      b->last = i + 1 == index_.size();
      b->input.resize(index_[i]);
      // Bytes the header's reading already took come first.
      size_t have = std::min(in_.size() - in_pos_, b->input.size());
      std::memcpy(b->input.data(), in_.data() + in_pos_, have);
      in_pos_ += have;
      while (have < b->input.size()) {
        size_t got = source_(b->input.data() + have, b->input.size() - have);
        if (got == 0) throw UnexpectedEndOfFile();
        have += got;
      }
      {
        std::lock_guard lock(mu_);
        ahead_bytes_ += b->input.size();
        in_order_.push_back(b);
        queue_.push_back(std::move(b));
      }
      work_.notify_one();
    }
    if (fill(kGzipTrailerSize) < kGzipTrailerSize) throw UnexpectedEndOfFile();
    std::lock_guard lock(mu_);
    trailer_.assign(in_, in_pos_, kGzipTrailerSize);
    source_done_ = true;
  } catch (...) {
    std::lock_guard lock(mu_);
    source_error_ = std::current_exception();
    source_done_ = true;
  }
  ready_.notify_all();
}

void ParallelGzipReader::work() {
  std::unique_ptr<Inflater> inf;
  std::exception_ptr init_error;
  try {
    inf = std::make_unique<Inflater>();
  } catch (...) {
    init_error = std::current_exception();
  }
  // Inflated blocks wait for the reader; this many at most, so their
  // buffers stay few.
  const size_t most = workers_ * kGzipBlocksPerWorker;
  for (;;) {
    std::shared_ptr<Block> b;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return stopping_ || (!queue_.empty() && inflating_ < most); });
      if (stopping_) return;
      b = std::move(queue_.front());
      queue_.pop_front();
      ++inflating_;
    }
    if (inf) {
      b->run(*inf, block_size_);
    } else {
      b->error = init_error;
    }
    bool oldest = false;
    {
      std::lock_guard lock(mu_);
      b->done = true;
      oldest = in_order_.front() == b;
    }
    if (oldest) ready_.notify_one();
  }
}

std::string_view ParallelGzipReader::nextParallel() {
  std::unique_lock lock(mu_);
  if (current_) {
    // Handed out: its buffers serve a later block.
    spare_.push_back(std::move(current_));
    ++next_block_;
    --inflating_;
    work_.notify_one();
  }
  if (next_block_ == index_.size()) {
    ready_.wait(lock, [&] { return source_done_; });
    if (source_error_) std::rethrow_exception(source_error_);
    std::string trailer = trailer_;
    lock.unlock();
    checkTrailer(trailer.data());
    return {};
  }
  ready_.wait(lock, [&] { return (!in_order_.empty() && in_order_.front()->done) || (in_order_.empty() && source_done_); });
  if (in_order_.empty()) {
    // The source ended before this block's bytes did.
    if (source_error_) std::rethrow_exception(source_error_);
    throw UnexpectedEndOfFile();
  }
  current_ = std::move(in_order_.front());
  in_order_.pop_front();
  ahead_bytes_ -= current_->input.size();
  lock.unlock();
  room_.notify_one();
  if (current_->error) std::rethrow_exception(current_->error);
  crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, current_->crc, static_cast<z_off_t>(current_->size)));
  total_ += current_->size;
  return {current_->output.get(), current_->size};
}

}  // namespace zorv::snapshot
