#include "fleetapi/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/text.h"
#include "core/version.h"
#include "fleetapi/enrollment.h"
#include "net/loopback.h"

namespace zorv::fleetapi {
namespace {

const char* const kOriginError =
    "ZORV URL must be an absolute origin without credentials, path, query, or fragment";
const char* const kHTTPSError =
    "ZORV URL must use HTTPS; HTTP is allowed only for an explicit loopback development override";

bool isLoopbackHost(const boost::urls::url_view& u) { return net::isLoopbackHost(u.host_address()); }

// The chunks of a regular file, read where they lie from where its reader
// stands: each is read twice, once to hash it and once to send it. Holding a
// chunk in memory instead takes 8 MiB of fresh pages per buffer, which costs
// more than reading the page cache again.
class FileChunks {
 public:
  // Null unless source reads a regular file.
  static std::unique_ptr<FileChunks> of(Reader& source) {
    auto* file = dynamic_cast<FileReader*>(&source);
    struct stat st {};
    if (!file || ::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    off_t at = ::lseek(file->fd(), 0, SEEK_CUR);
    if (at < 0) return nullptr;
    return std::unique_ptr<FileChunks>(new FileChunks(*file, at));
  }

  // Hashes the n bytes at offset into whole; returns their own digest.
  std::string digest(std::int64_t offset, std::size_t n, Sha256& whole) {
    if (!buffer_) buffer_.reset(new char[kPieceBytes]);
    Sha256 own;
    for (std::size_t done = 0; done < n;) {
      std::size_t k = readAt(buffer_.get(), std::min(kPieceBytes, n - done), offset + done);
      own.update(buffer_.get(), k);
      whole.update(buffer_.get(), k);
      done += k;
    }
    return own.finishHex();
  }

  // The n bytes at offset, for a request body.
  class Piece : public Reader {
   public:
    Piece(FileChunks& file, std::int64_t offset, std::size_t n) : file_(file), at_(offset), left_(n) {}
    std::size_t read(char* buf, std::size_t n) override {
      if (left_ == 0) return 0;
      std::size_t k = file_.readAt(buf, std::min(n, left_), at_);
      at_ += static_cast<std::int64_t>(k);
      left_ -= k;
      return k;
    }

   private:
    FileChunks& file_;
    std::int64_t at_;
    std::size_t left_;
  };

 private:
  static constexpr std::size_t kPieceBytes = 1 << 20;

  FileChunks(FileReader& file, off_t start) : file_(file), start_(start) {}

  // Reads at least one of n bytes at offset; a file that ends first changed
  // under the transfer.
  std::size_t readAt(char* buf, std::size_t n, std::int64_t offset) {
    for (;;) {
      ssize_t k = ::pread(file_.fd(), buf, n, start_ + offset);
      if (k > 0) return static_cast<std::size_t>(k);
      if (k == 0) throw Error("source changed during transfer: file is shorter than announced");
      if (errno != EINTR) throw errnoError("read", file_.path());
    }
  }

  FileReader& file_;
  off_t start_;
  std::unique_ptr<char[]> buffer_;
};

// The parsed origin of a base URL (after the checks of NormalizeURL).
struct Origin {
  std::string scheme;     // lower case
  std::string host;       // as written, IPv6 in brackets
  std::string port;       // as written, may be empty
  bool has_port = false;
  std::string text() const { return scheme + "://" + host + (has_port ? ":" + port : ""); }
};

Origin parseOrigin(std::string_view raw, bool allow_loopback_http) {
  std::string_view text = trimSpace(raw);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw Error(kOriginError);
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo() ||
      (u.has_query() && !u.encoded_query().empty()) || u.has_fragment() ||
      !(u.encoded_path().empty() || u.encoded_path() == "/")) {
    throw Error(kOriginError);
  }
  Origin o;
  o.scheme = toLowerAscii(u.scheme());
  o.host = std::string(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture) {
    o.host = "[" + o.host + "]";
  }
  o.has_port = u.has_port();
  o.port = std::string(u.port());
  if (o.scheme == "https") return o;
  if (o.scheme == "http" && allow_loopback_http && isLoopbackHost(u)) return o;
  throw Error(kHTTPSError);
}

bool loopbackOverride(std::string_view raw) { return startsWith(raw, "http://"); }

bool is2xx(int status) { return status >= 200 && status <= 299; }

// The reason of a failed reply: the JSON "error" member, else the trimmed
// body, else the status text.
HTTPStatusError responseError(const net::HttpReply& resp) {
  std::string reason;
  try {
    Json j = parseJson(resp.body);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string()) reason = it->get<std::string>();
    }
  } catch (...) {
  }
  if (reason.empty()) reason = std::string(trimSpace(resp.body));
  if (reason.empty()) reason = resp.status_text;
  return HTTPStatusError(resp.status, fmt::format("relay request failed ({}): {}", resp.status_text, reason), reason);
}

// One JSON value from the front of body, telling an empty or cut reply apart
// like a stream decoder would ("EOF", "unexpected EOF").
Json decodeFirst(const std::string& body) {
  if (trimSpace(body).empty()) throw EndOfFile();
  try {
    return parseFirstJson(body);
  } catch (const Error&) {
    std::istringstream in(body);
    try {
      nlohmann::json probe;
      in >> probe;
    } catch (const nlohmann::json::parse_error& e) {
      if (e.byte >= body.size()) throw UnexpectedEndOfFile();
    } catch (...) {
    }
    throw;
  }
}


const RE2& artifactPathPattern() {
  static const RE2 kRe("^/v12/artifacts/artifact_[A-Za-z0-9_-]+$");
  return kRe;
}

// The relay's record of an artifact (allocation and manifest replies).
struct TransferManifest {
  std::string id;
  std::string upload_path;
  std::int64_t size = 0;
  std::string sha256;
  std::int64_t chunk_size = 0;
  std::map<std::string, std::string> chunks;  // decimal index -> hex digest
};

void from_json(const Json& j, TransferManifest& m) {
  JsonReader(j, "transferManifest")
      .get("id", m.id)
      .get("upload_path", m.upload_path)
      .get("size", m.size)
      .get("sha256", m.sha256)
      .get("chunk_size", m.chunk_size)
      .get("chunks", m.chunks);
}

std::int64_t rate(std::int64_t bytes, Context::Clock::time_point start) {
  double secs = std::chrono::duration<double>(Context::Clock::now() - start).count();
  if (secs <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(bytes) / secs);
}

std::int64_t chunkCount(std::int64_t size) { return (size + kChunkSize - 1) / kChunkSize; }
}  // namespace

bool isHttpsOrLoopbackUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
  std::string scheme = toLowerAscii(parsed->scheme());
  return scheme == "https" || net::isLoopbackHttpUrl(url);
}

std::string normalizeUrl(std::string_view raw, bool allow_loopback_http) {
  return parseOrigin(raw, allow_loopback_http).text();
}

std::string webSocketUrl(std::string_view base_url, std::string_view role) {
  if (role != "parent" && role != "client") throw Error("invalid ZORV machine role " + quote(role));
  Origin o = parseOrigin(base_url, loopbackOverride(base_url));
  std::string host = o.host;
  if (toLowerAscii(o.host) == kDefaultServiceHost) {
    host = std::string(kDefaultRelayHost);
  } else if (o.has_port) {
    host += ":" + o.port;
  }
  return (o.scheme == "https" ? "wss" : "ws") + std::string("://") + host + "/v12/ws/" + std::string(role);
}

Client New(std::string_view base_url, std::string credential) {
  Client c;
  c.base_url = normalizeUrl(base_url, loopbackOverride(base_url));
  c.credential = std::move(credential);
  c.http_ = std::make_shared<net::HttpClient>();
  return c;
}

void Client::json(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                  const ReplyDecoder& reply) const {
  if (!http_) throw Error("relay client is not configured");
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url + std::string(path);
  std::string payload;
  if (body) {
    payload = dumpJson(*body);
    req.body = payload;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!credential.empty()) req.headers.emplace_back("Authorization", "Bearer " + credential);
  req.timeout = timeout;
  net::HttpReply resp = http_->fetch(ctx, req, reply ? kMaxResponseBytes : 0, kMaxErrorBodyBytes);
  if (!is2xx(resp.status)) throw responseError(resp);
  if (!reply || resp.status == 204) return;
  try {
    reply(decodeFirst(resp.body));
  } catch (...) {
    throw wrap("decode relay response", std::current_exception());
  }
}

void to_json(Json& j, const ClaimResult& r) {
  j = Json::object();
  put(j, "status", r.status);
  put(j, "session", r.session);
  putOmitempty(j, "position", r.position);
  putOmitempty(j, "error", r.error);
}

void from_json(const Json& j, ClaimResult& r) {
  JsonReader(j, "ClaimResult")
      .get("status", r.status)
      .get("session", r.session)
      .get("position", r.position)
      .get("error", r.error);
}

void to_json(Json& j, const ReleaseStatus& r) {
  j = Json::object();
  put(j, "status", r.status);
  put(j, "session", r.session);
  put(j, "termination_verified", r.termination_verified);
}

void from_json(const Json& j, ReleaseStatus& r) {
  JsonReader(j, "ReleaseStatus")
      .get("status", r.status)
      .get("session", r.session)
      .get("termination_verified", r.termination_verified);
}

protocol::FleetSnapshot Client::discover(const Context& ctx) const {
  protocol::FleetSnapshot snapshot;
  json(ctx, "GET", "/v12/fleet", nullptr, into(snapshot));
  return snapshot;
}

ClaimResult Client::claim(const Context& ctx, const std::string& client_id, std::chrono::nanoseconds wait) const {
  Json body = Json::object();
  body["client_id"] = client_id;
  body["wait_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  ClaimResult result;
  json(ctx, "POST", "/v12/sessions/claim", &body, into(result));
  if (result.status == "claimed" || result.status == "queued") return result;
  std::string message = result.error.empty() ? "relay did not grant or queue the claim" : result.error;
  throw ClaimRefused(message, std::move(result));
}

ClaimResult Client::release(const Context& ctx, const std::string& target, bool force) const {
  Json body = Json::object();
  body["force"] = force;
  body["target"] = target;
  ClaimResult result;
  json(ctx, "POST", "/v12/sessions/release", &body, into(result));
  return result;
}

fleetapi::ReleaseStatus Client::releaseStatus(const Context& ctx, const std::string& session_id) const {
  fleetapi::ReleaseStatus status;
  std::string escaped = boost::urls::encode(session_id, boost::urls::unreserved_chars);
  json(ctx, "GET", "/v12/sessions/release-status?session_id=" + escaped, nullptr, into(status));
  return status;
}

protocol::Machine Client::ownMachine(const Context& ctx, const std::string& device_id) const {
  protocol::Machine self;
  try {
    json(ctx, "GET", "/v12/machines/self", nullptr, into(self));
  } catch (const HTTPStatusError& e) {
    if (e.statusCode() != 404 && e.statusCode() != 405) throw;
    protocol::FleetSnapshot fleet = discover(ctx);
    for (const auto* list : {&fleet.parents, &fleet.clients}) {
      if (!*list) continue;
      for (const auto& m : **list) {
        if (m.id == device_id) return m;
      }
    }
    throw Error("enrolled machine is absent from fleet");
  }
  if (self.id != device_id) throw Error("own-machine status identity mismatch");
  return self;
}

EnrollmentApproval Client::approveEnrollment(const Context& ctx, const std::string& user_code) const {
  Json body = Json::object();
  body["user_code"] = user_code;
  EnrollmentApproval approval;
  json(ctx, "POST", "/v12/enrollment/approve", &body, into(approval));
  return approval;
}

void Client::revokeSelf(const Context& ctx) const {
  Json body = Json::object();
  json(ctx, "POST", "/v12/machines/forget", &body);
}

void Client::acknowledgeArtifact(const Context& ctx, std::string_view path) const {
  if (!startsWith(path, "/v12/artifacts/") || path.find('?') != std::string_view::npos) {
    throw Error("artifact path is not a bound v12 artifact");
  }
  Json body = Json::object();
  json(ctx, "POST", std::string(path) + "?ack=1", &body);
}

// --- chunked transfers ----------------------------------------------------------------

void Client::wait(const Context& ctx, std::chrono::milliseconds d) const {
  if (retry_wait) {
    retry_wait(ctx, d);
  } else {
    realWait(ctx, d);
  }
}

std::string Client::transferRequest(const Context& ctx, std::string_view method, std::string_view path,
                                    std::string_view body, std::string_view chunk_sha256) const {
  std::string reply;
  reply.resize(transferExchange(ctx, method, path, ChunkBody{.bytes = body}, chunk_sha256, reply, nullptr));
  return reply;
}

std::string Client::transferRequest(const Context& ctx, std::string_view method, std::string_view path, Reader& body,
                                    std::size_t length, std::string_view chunk_sha256) const {
  std::string reply;
  reply.resize(
      transferExchange(ctx, method, path, ChunkBody{.source = &body, .length = length}, chunk_sha256, reply, nullptr));
  return reply;
}

std::size_t Client::transferExchange(const Context& ctx, std::string_view method, std::string_view path,
                                     const ChunkBody& body, std::string_view chunk_sha256, std::string& room,
                                     Sha256* digest) const {
  if (!http_) throw Error("relay client is not configured");
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url + std::string(path);
  if (body.source) {
    req.body_source = body.source;
    req.body_length = body.length;
  } else if (method != "GET") {
    req.body = body.bytes;
  }
  req.headers.emplace_back("Authorization", "Bearer " + credential);
  if (method == "PUT") {
    req.headers.emplace_back("X-ZORV-SHA256", std::string(chunk_sha256));
    req.headers.emplace_back("Content-Type", "application/octet-stream");
  }
  req.timeout = chunk_timeout;
  auto resp = http_->open(ctx, req);
  if (resp->status() < 200 || resp->status() > 299) throw TransferHttpError(resp->status());
  // The room keeps its size between chunks: a buffer that shrank and grew
  // again would be filled in fresh pages every time.
  std::size_t limit = static_cast<std::size_t>(kChunkSize) + 1;
  try {
    // A short reply (a stored chunk's acknowledgement) needs little room.
    std::string length = resp->header("Content-Length");
    if (!length.empty()) {
      auto announced = std::stoull(length);
      if (announced < limit) limit = static_cast<std::size_t>(announced) + 1;
    }
  } catch (...) {
  }
  if (room.size() < limit) room.resize(limit);
  std::size_t have = 0;
  while (have < limit) {
    std::size_t n = resp->read(room.data() + have, limit - have);
    if (n == 0) break;
    if (digest) digest->update(room.data() + have, n);
    have += n;
  }
  if (have > static_cast<std::size_t>(kChunkSize)) throw Error("artifact response exceeds chunk limit");
  return have;
}

std::string Client::uploadArtifact(const Context& ctx, const std::string& session_id, const std::string& request_id,
                                   const std::string& client_id, const std::string& kind, Reader& source,
                                   std::int64_t size, const std::string& sha256) const {
  if (size < 0 || size > kMaxArtifactSize) throw Error("artifact must be between 0 and 16 GiB");
  WaitFunc waiter = [this](const Context& c, std::chrono::milliseconds d) { wait(c, d); };

  Json alloc = Json::object();
  alloc["client_id"] = client_id;
  alloc["kind"] = kind;
  alloc["request_id"] = request_id;
  alloc["session_id"] = session_id;
  alloc["sha256"] = sha256;
  alloc["size"] = size;
  alloc["transfer_version"] = kTransferVersion;
  TransferManifest m;
  retry(ctx, [&] {
    m = TransferManifest{};
    json(ctx, "POST", "/v12/artifacts", &alloc, into(m));
  }, {}, waiter);
  if (!RE2::FullMatch(m.upload_path, artifactPathPattern()) || m.chunk_size != kChunkSize) {
    throw Error("relay does not support chunked transfers; upgrade relay and ZORV apps together");
  }

  const auto start = Context::Clock::now();
  std::int64_t sent = 0;
  Sha256 whole;
  auto progress_of = [&](const char* phase, std::int64_t chunk, std::int64_t bytes, std::int64_t retries) {
    report(TransferProgress{phase, m.id, bytes, size, chunk, retries, rate(bytes, start)});
  };
  // Each chunk is readied (hashed, and taken into the whole digest) one
  // ahead of the one being sent. A stream that is not a regular file is
  // read into one of two buffers: while one is sent, the next fills the other.
  const std::unique_ptr<FileChunks> in_place = FileChunks::of(source);
  const std::size_t room = in_place ? 0 : static_cast<std::size_t>(std::min(size, kChunkSize));
  std::unique_ptr<char[]> bufs[2];
  struct Prepared {
    std::string_view data;  // the bytes, when held in memory
    std::string digest;
  };
  auto prepare = [&](std::int64_t index) {
    const std::int64_t offset = index * kChunkSize;
    std::size_t n = static_cast<std::size_t>(std::min(size - offset, kChunkSize));
    if (in_place) return Prepared{{}, in_place->digest(offset, n, whole)};
    auto& buf = bufs[index % 2];
    if (!buf) buf.reset(new char[room]);
    readFull(source, buf.get(), n);
    std::string_view data(buf.get(), n);
    whole.update(data);
    return Prepared{data, sha256Hex(data)};
  };
  Prepared next;
  if (size > 0) next = prepare(0);
  for (std::int64_t i = 0; sent < size; ++i) {
    const Prepared chunk = std::move(next);
    const std::int64_t offset = i * kChunkSize;
    const std::size_t n = static_cast<std::size_t>(std::min(size - offset, kChunkSize));
    std::future<void> ahead;
    if (offset + static_cast<std::int64_t>(n) < size) {
      ahead = std::async(std::launch::async, [&] { next = prepare(i + 1); });
    }
    auto held = m.chunks.find(std::to_string(i));
    if (held == m.chunks.end() || held->second != chunk.digest) {
      try {
        retry(ctx, [&] {
          const std::string target = m.upload_path + "?chunk=" + std::to_string(i);
          if (in_place) {
            FileChunks::Piece body(*in_place, offset, n);
            transferRequest(ctx, "PUT", target, body, n, chunk.digest);
          } else {
            transferRequest(ctx, "PUT", target, chunk.data, chunk.digest);
          }
        }, [&](int r) { progress_of("retrying-upload", i, sent, r); }, waiter);
      } catch (...) {
        if (ahead.valid()) ahead.wait();
        throw wrap(fmt::format("transfer {} interrupted at chunk {}; retry to resume", m.id, i),
                   std::current_exception());
      }
    }
    if (ahead.valid()) ahead.get();
    sent += static_cast<std::int64_t>(n);
    progress_of("uploading", i, sent, 0);
  }
  if (whole.finishHex() != sha256) throw Error("source changed during transfer: archive SHA-256 mismatch");
  retry(ctx, [&] { transferRequest(ctx, "POST", m.upload_path + "?complete=1", {}, {}); }, {}, waiter);
  progress_of("uploaded", static_cast<std::int64_t>(m.chunks.size()), size, 0);
  return m.id;
}

struct DownloadTask {
  static void run(Client client, Context ctx, std::string path, TransferManifest m, TransferBody* body) {
    try {
      WaitFunc waiter = [&client](const Context& c, std::chrono::milliseconds d) { client.wait(c, d); };
      const auto start = Context::Clock::now();
      std::int64_t received = 0;
      Sha256 whole;
      // Two rooms: the next chunk is fetched into one while the whole
      // digest still takes in the other.
      std::string rooms[2];
      std::future<void> summing;  // the whole digest's update with the chunk before
      for (std::int64_t i = 0; received < m.size; ++i) {
        const std::int64_t expected = std::min(m.size - received, kChunkSize);
        const std::string& want = m.chunks[std::to_string(i)];
        std::string& room = rooms[i % 2];
        std::string_view data;
        retry(ctx, [&] {
          // The chunk is hashed as it arrives rather than in a second pass.
          Sha256 digest;
          std::size_t got = client.transferExchange(ctx, "GET", path + "?chunk=" + std::to_string(i), {}, {}, room,
                                                    &digest);
          if (static_cast<std::int64_t>(got) != expected || digest.finishHex() != want) {
            throw Error("artifact chunk integrity mismatch");
          }
          data = std::string_view(room.data(), got);
        }, [&](int r) {
          client.report(TransferProgress{"retrying-download", m.id, received, m.size, i, r, rate(received, start)});
        }, waiter);
        body->write(data);
        // In order, one chunk at a time; the room it reads is filled again
        // only after the next chunk's update has begun, which waits for it.
        if (summing.valid()) summing.get();
        summing = std::async(std::launch::async, [&whole, data] { whole.update(data); });
        received += expected;
        client.report(TransferProgress{"downloading", m.id, received, m.size, i, 0, rate(received, start)});
      }
      if (summing.valid()) summing.get();
      std::string sha256 = whole.finishHex();
      if (sha256 != m.sha256) throw Error("artifact SHA-256 mismatch");
      body->closeWrite(nullptr, std::move(sha256));
    } catch (...) {
      body->closeWrite(std::current_exception());
    }
    ctx.cancel();
  }
};

ArtifactDownload Client::downloadArtifact(const Context& ctx, std::string_view path) const {
  if (!RE2::FullMatch(path, artifactPathPattern())) throw Error("invalid bound artifact path");
  WaitFunc waiter = [this](const Context& c, std::chrono::milliseconds d) { wait(c, d); };
  TransferManifest m;
  retry(ctx, [&] {
    m = TransferManifest{};
    json(ctx, "GET", std::string(path) + "?manifest=1", nullptr, into(m));
  }, {}, waiter);
  if (m.chunk_size != kChunkSize || m.size < 0 || m.size > kMaxArtifactSize ||
      static_cast<std::int64_t>(m.chunks.size()) != chunkCount(m.size)) {
    throw Error("invalid chunk manifest; upgrade relay and ZORV apps together");
  }
  ArtifactDownload d;
  d.content_length = m.size;
  d.header["X-Zorv-Sha256"] = m.sha256;
  d.body.reset(new TransferBody());
  d.body->task_ctx_ = ctx.child();
  d.body->task_ = std::thread(&DownloadTask::run, *this, d.body->task_ctx_, std::string(path), std::move(m),
                              d.body.get());
  return d;
}

}  // namespace zorv::fleetapi
