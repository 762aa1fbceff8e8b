#include "tools/relay-sim/artifacts.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <new>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/text.h"

namespace zorv::relaysim {
namespace {

const std::string kPrefix = "/v12/artifacts/";

bool isHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string stringMember(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Chunk files of a large artifact bypass the page cache where the file
// system allows it: a gigabyte artifact would otherwise take a gigabyte of
// fresh cache pages, filled once and read once, which costs more than the
// disk itself. A smaller one goes through the cache, since a direct write
// waits for the disk (some 30 ms a chunk here) while the uploader waits for
// the reply.
constexpr std::int64_t kCachedArtifactBytes = 64LL << 20;

std::size_t alignUp(std::size_t n) { return (n + kDirectAlign - 1) / kDirectAlign * kDirectAlign; }

// A folder in memory: its files are the page cache, which a direct transfer
// would only reach through one more copy.
bool inMemory(const std::string& dir) {
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

void storeChunk(const std::string& path, std::string_view data, bool direct) {
  try {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw errnoError("open", path);
    if (direct) {
      DirectWriter out(fd.get(), path, static_cast<std::size_t>(kArtifactChunkSize));
      out.write(data);
      out.finish();
    } else {
      writeAll(fd.get(), data, path);
    }
    fd.close(path);
  } catch (const std::exception& e) {
    throw HttpError(500, std::string("store chunk failed: ") + e.what());
  }
}

// A chunk of size bytes read through the cache: into room of that size at
// once, not a string grown piece by piece.
std::string loadCachedChunk(const std::string& path, std::int64_t size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw errnoError("open", path);
  std::string out = takeBodyRoom();
  out.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t k = ::read(fd.get(), out.data() + got, out.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw errnoError("read", path);
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  out.resize(got);
  return out;
}

// A chunk of at most size bytes, read past the cache where possible (buf
// null: through it).
std::string loadChunk(const std::string& path, std::int64_t size, char* buf) {
  if (!buf) return loadCachedChunk(path, size);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
  if (fd && size > 0 && buf) {
    const std::size_t room = alignUp(static_cast<std::size_t>(size));
    std::size_t got = 0;
    bool ok = true;
    while (ok && got < room) {
      ssize_t k = ::read(fd.get(), buf + got, room - got);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) ok = false;
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
      // A short read ends the file; another read would start unaligned.
      if (got % kDirectAlign != 0) break;
    }
    if (ok) {
      std::string out = takeBodyRoom();
      out.assign(buf, got);
      return out;
    }
  }
  return readFile(path);
}

}  // namespace

ArtifactStore::ArtifactStore(std::string dir, CallerLookup who, FaultSet* faults)
    : dir_(std::move(dir)), direct_(!inMemory(dir_)), who_(std::move(who)), faults_(faults) {}

void ArtifactStore::registerRoutes(Router& router) {
  router.add("POST", "/v12/artifacts", Auth::kMachine, [this](Request& r) { return allocate(r); });
  router.add("PUT", "/v12/artifacts/{id}", Auth::kMachine, [this](Request& r) { return put(r); });
  router.add("GET", "/v12/artifacts/{id}", Auth::kMachine, [this](Request& r) { return get(r); });
  router.add("POST", "/v12/artifacts/{id}", Auth::kMachine, [this](Request& r) { return post(r); });
  router.add("GET", "/admin/artifacts/{id}", Auth::kNone, [this](Request& r) {
    Json j = describe(r.params["id"]);
    if (j.is_null()) throw HttpError(404, "artifact not found");
    return Response::json(200, j);
  });
}

Caller ArtifactStore::caller(const Request& req) const {
  auto who = who_(req.caller_id);
  if (!who) throw HttpError(401, "invalid machine credential");
  return *who;
}

ArtifactStore::Artifact& ArtifactStore::find(const Request& req, const Caller& who) {
  auto it = artifacts_.find(req.params.at("id"));
  if (it == artifacts_.end() || it->second.fleet_id != who.fleet_id) throw HttpError(404, "artifact not found");
  return it->second;
}

Response ArtifactStore::allocate(Request& req) {
  Caller who = caller(req);
  Json body = req.json();
  if (!body.is_object() || !body.contains("size") || !body["size"].is_number_integer() ||
      body.value("transfer_version", 0) != 1) {
    throw HttpError(400, "artifact request needs size and transfer_version 1");
  }
  Artifact a;
  a.fleet_id = who.fleet_id;
  a.uploader = who.id;
  a.session_id = stringMember(body, "session_id");
  a.request_id = stringMember(body, "request_id");
  a.client_id = stringMember(body, "client_id");
  a.kind = stringMember(body, "kind");
  a.size = body["size"].get<std::int64_t>();
  a.sha256 = stringMember(body, "sha256");
  if (a.kind.empty() || a.request_id.empty() || a.client_id.empty()) {
    throw HttpError(400, "artifact request needs kind, request_id and client_id");
  }
  if (a.size < 0 || a.size > kMaxArtifactBytes) throw HttpError(400, "artifact must be between 0 and 16 GiB");
  if (!isHex64(a.sha256)) throw HttpError(400, "artifact sha256 must be 64 lower-case hex digits");

  // The same identity resumes the same artifact, with the chunks it holds.
  std::string identity = a.fleet_id + '\0' + a.uploader + '\0' + a.session_id + '\0' + a.request_id + '\0' +
                         a.client_id + '\0' + a.kind + '\0' + std::to_string(a.size) + '\0' + a.sha256;
  a.id = "artifact_" + sha256Hex(identity).substr(0, 24);
  std::lock_guard lock(mu_);
  const std::string id = a.id;
  auto [it, fresh] = artifacts_.emplace(id, std::move(a));
  if (fresh) std::filesystem::create_directories(dir_ + "/" + id);
  return Response::json(200, manifest(it->second));
}

Response ArtifactStore::put(Request& req) {
  Caller who = caller(req);
  std::lock_guard lock(mu_);
  Artifact& a = find(req, who);
  if (who.id != a.uploader) throw HttpError(403, "only the uploader may store chunks");
  std::int64_t index = chunkIndex(req, a);
  std::int64_t want = std::min(a.size - index * kArtifactChunkSize, kArtifactChunkSize);
  if (static_cast<std::int64_t>(req.body.size()) != want) throw HttpError(400, "chunk has the wrong length");
  const std::string claimed = req.header("x-zorv-sha256");
  // Taken as the body arrived: nothing here waits for a pass over it.
  const std::string digest = req.bodySha256();
  if (digest != claimed) throw HttpError(400, "chunk SHA-256 does not match X-ZORV-SHA256");
  if (a.complete) return Response::json(200, Json{{"status", "stored"}});
  // The chunk takes its place only once whole, so a failed store never
  // replaces what was held.
  const std::string path = chunkPath(a, index);
  const std::string part = path + ".part";
  try {
    storeChunk(part, req.body, direct(a));
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const std::string failed = errnoError("rename", part).what();
    ::unlink(part.c_str());
    throw HttpError(500, "store chunk failed: " + failed);
  }
  auto held = a.chunks.find(index);
  if (index == a.hashed) {
    // The running digest takes the chunk in behind the reply, one chunk
    // after the other; at most one is pending.
    if (a.hashing.valid()) a.hashing.get();
    a.hashing = std::async(std::launch::async, [running = a.running, body = std::move(req.body)]() mutable {
      running->update(body);
      giveBodyRoom(std::move(body));
    });
    ++a.hashed;
  } else if (index < a.hashed && held != a.chunks.end() && held->second != digest) {
    a.hashed = -1;
  }
  a.chunks[index] = digest;
  return Response::json(200, Json{{"status", "stored"}});
}

Response ArtifactStore::get(Request& req) {
  Caller who = caller(req);
  std::lock_guard lock(mu_);
  Artifact& a = find(req, who);
  // The uploader, the bound client and the fleet's parents (directly or
  // through a parent daemon's pass-through) may read.
  if (who.id != a.uploader && who.id != a.client_id && who.role != "parent") {
    throw HttpError(403, "artifact is bound to another machine");
  }
  if (!a.complete) throw HttpError(409, "artifact upload is not complete");
  if (req.query.count("manifest") && req.query.at("manifest") == "1") return Response::json(200, manifest(a));
  if (!req.query.count("chunk")) throw HttpError(400, "unsupported artifact request");
  std::int64_t index = chunkIndex(req, a);
  Response r;
  r.content_type = "application/octet-stream";
  if (ahead_.data.valid() && ahead_.id == a.id && ahead_.index == index) {
    r.body = ahead_.data.get();
  } else {
    if (ahead_.data.valid()) ahead_.data.wait();  // it reads into the one buffer
    r.body = loadChunk(chunkPath(a, index), chunkLength(a, index), direct(a) ? directBuffer() : nullptr);
  }
  ahead_ = Ahead{};
  // Downloads go chunk after chunk: the next one is read from the disk while
  // this one is sent. A complete artifact's chunks no longer change.
  if (index + 1 < chunkCount(a)) {
    ahead_.id = a.id;
    ahead_.index = index + 1;
    ahead_.data = std::async(std::launch::async, [path = chunkPath(a, index + 1), n = chunkLength(a, index + 1),
                                                  buf = direct(a) ? directBuffer() : nullptr] {
      return loadChunk(path, n, buf);
    });
  }
  if (faults_ && faults_->takeShort(req) && !r.body.empty()) r.body.pop_back();
  return r;
}

Response ArtifactStore::post(Request& req) {
  Caller who = caller(req);
  std::lock_guard lock(mu_);
  Artifact& a = find(req, who);
  auto flag = [&](const char* key) { return req.query.count(key) && req.query.at(key) == "1"; };
  if (flag("complete")) {
    if (who.id != a.uploader) throw HttpError(403, "only the uploader may complete an artifact");
    if (static_cast<std::int64_t>(a.chunks.size()) != chunkCount(a)) throw HttpError(409, "artifact is missing chunks");
    if (!a.complete) {
      std::string got;
      if (a.hashing.valid()) a.hashing.get();
      if (a.hashed == chunkCount(a)) {
        got = a.running->finishHex();
      } else {
        Sha256 whole;
        for (std::int64_t i = 0; i < chunkCount(a); ++i) whole.update(readFile(chunkPath(a, i)));
        got = whole.finishHex();
      }
      // A failed check starts from the stored chunks next time.
      a.running = std::make_shared<Sha256>();
      a.hashed = -1;
      if (got != a.sha256) throw HttpError(409, "artifact SHA-256 does not match its chunks");
      a.complete = true;
    }
    return Response::json(200, Json{{"id", a.id}, {"status", "complete"}});
  }
  if (flag("ack")) {
    if (who.id != a.uploader && who.id != a.client_id && who.role != "parent") {
      throw HttpError(403, "artifact is bound to another machine");
    }
    // Both forms are in use: {} as JSON, and no body at all.
    if (!trimSpace(req.body).empty() && !req.json().is_object()) {
      throw HttpError(400, "acknowledgement body must be empty or an object");
    }
    if (!a.complete) throw HttpError(409, "artifact upload is not complete");
    ++a.acks;
    return Response::json(200, Json{{"status", "acknowledged"}});
  }
  throw HttpError(400, "unsupported artifact request");
}

bool ArtifactStore::direct(const Artifact& a) const { return direct_ && a.size > kCachedArtifactBytes; }

char* ArtifactStore::directBuffer() {
  if (!direct_) return nullptr;
  if (!direct_buffer_) {
    try {
      direct_buffer_.emplace(kArtifactChunkSize);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return direct_buffer_->data();
}

Json ArtifactStore::manifest(const Artifact& a) const {
  Json chunks = Json::object();
  for (const auto& [i, digest] : a.chunks) chunks[std::to_string(i)] = digest;
  return Json{{"id", a.id},         {"upload_path", kPrefix + a.id},        {"size", a.size},
              {"sha256", a.sha256}, {"chunk_size", kArtifactChunkSize}, {"chunks", chunks}};
}

std::string ArtifactStore::chunkPath(const Artifact& a, std::int64_t index) const {
  return dir_ + "/" + a.id + "/" + std::to_string(index);
}

std::int64_t ArtifactStore::chunkLength(const Artifact& a, std::int64_t index) {
  return std::min(a.size - index * kArtifactChunkSize, kArtifactChunkSize);
}

std::int64_t ArtifactStore::chunkCount(const Artifact& a) { return (a.size + kArtifactChunkSize - 1) / kArtifactChunkSize; }

std::int64_t ArtifactStore::chunkIndex(const Request& req, const Artifact& a) {
  auto it = req.query.find("chunk");
  const std::string text = it == req.query.end() ? "" : it->second;
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw HttpError(400, "chunk index must be a decimal number");
  }
  std::int64_t index = std::stoll(text);
  if (index >= chunkCount(a)) throw HttpError(404, "chunk not found");
  return index;
}

Json ArtifactStore::describe(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = artifacts_.find(id);
  if (it == artifacts_.end()) return nullptr;
  const Artifact& a = it->second;
  Json j = manifest(a);
  j["complete"] = a.complete;
  j["acks"] = a.acks;
  j["kind"] = a.kind;
  j["uploader"] = a.uploader;
  j["client_id"] = a.client_id;
  j["session_id"] = a.session_id;
  j["request_id"] = a.request_id;
  return j;
}

}  // namespace zorv::relaysim
