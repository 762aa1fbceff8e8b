// `pull` and `file read`: one exact remote file, fetched through a
// "file.read" operation and the relay artifact the client uploads.
#include "cli/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/daemon_client.h"
#include "cli/output.h"
#include "cli/unreached.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/scope.h"
#include "core/text.h"

namespace zorv::cli {

namespace fs = std::filesystem;

namespace {

// A whole artifact chunk per read, so the download fetches the next one
// while this one is hashed and written.
constexpr std::size_t kCopyBuffer = 8 << 20;

bool isArtifactPath(const std::string& path) { return startsWith(path, kArtifactPathPrefix); }

// The "file.read" payload: an empty workspace resolves on the machine itself.
Json fileReadPayload(const std::string& remote, RemoteFile kind, std::int64_t max_bytes) {
  protocol::FileRead req;
  req.path = remote;
  req.temporary = kind == RemoteFile::kTemporaryArtifact;
  req.max_bytes = max_bytes;
  return toJsonValue(req);
}

void acknowledge(const Context& ctx, const std::string& artifact_path) {
  fleetapi::MachineAccess api = v12ParentAPI();
  api.client.acknowledgeArtifact(ctx, artifact_path);
}

// Moves a pull's finished temporary file to target, which must not exist:
// a file that appeared there meanwhile is never replaced. The temporary
// name is gone afterwards either way.
void placePulled(TempFile& temp, const std::string& target) {
  const std::string& path = temp.keep();
  ScopeExit unlink_temp([&] { ::unlink(path.c_str()); });
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a hard link refuses an existing name
    // just as well.
    err = ::link(path.c_str(), target.c_str()) == 0 ? 0 : errno;
  }
  if (err == EEXIST) throw errorf("local destination {} already exists", quote(target));
  if (err != 0) {
    errno = err;
    throw errnoError("rename", path + " " + target);
  }
}

// A pull's running state.
struct Retrieval {
  std::optional<protocol::FileMeta> meta;
  std::string target;
  std::unique_ptr<TempFile> temp;
  // The temporary file is synced before it is moved into place: its bytes
  // go to the disk directly rather than through the page cache first.
  std::unique_ptr<DirectWriter> out;
  std::string artifact_path;
  std::int64_t written = 0;
  // Inline chunks are hashed here; an artifact's digest comes verified
  // from its download.
  Sha256 digest;
  std::string artifact_sha256;
};

}  // namespace

std::string localFileTarget(const std::string& destination, const std::string& remote_name) {
  const std::string abs = absPath(destination);
  auto joined = [&] {
    auto slash = remote_name.rfind('/');
    std::string last = slash == std::string::npos ? remote_name : remote_name.substr(slash + 1);
    // The name comes from the client: it may only name an entry inside.
    if (last.empty() || last == "." || last == "..") {
      throw errorf("client reported an unusable file name {}", quote(remote_name));
    }
    return joinPath(abs, last);
  };
  std::error_code ec;
  if (fs::is_directory(abs, ec)) return joined();
  if (destination.ends_with("/") || destination.ends_with("\\")) return joined();
  return abs;
}

void printTransferProgress(std::ostream& err, const fleetapi::TransferProgress& p) {
  // A client's upload reports its own phase.
  err << fmt::format("{}: {}/{} bytes, {:.1f} MiB/s (chunk {}, retries {})\n", escapeForTerminal(p.phase), p.bytes,
                     p.total, static_cast<double>(p.bytes_per_second) / 1048576.0, p.chunk + 1, p.retries);
  err.flush();
  err.clear();
}

StreamDigest downloadV12Artifact(const Context& ctx, const std::string& path,
                                 const std::function<void(const char*, std::size_t)>& sink, std::int64_t max_bytes,
                                 const ProgressFunc& progress) {
  fleetapi::MachineAccess api = v12ParentAPI();
  api.client.progress = progress;
  fleetapi::ArtifactDownload download = api.client.downloadArtifact(ctx, path);
  ScopeExit close([&] {
    if (download.body) download.body->close();
  });
  if (download.content_length > max_bytes) throw Error("retrieved artifact exceeds --max-bytes");
  // Aligned, so a file sink writes whole chunks straight to the disk.
  DirectBuffer buf(kCopyBuffer);
  std::int64_t copied = 0;
  // One byte past the limit shows an over-long artifact; the largest limit
  // has no byte past it, and no artifact comes near it.
  const std::int64_t cap = max_bytes < std::numeric_limits<std::int64_t>::max() ? max_bytes + 1 : max_bytes;
  while (copied < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(cap - copied, buf.size()));
    std::size_t n = download.body->read(buf.data(), want);
    if (n == 0) break;
    sink(buf.data(), n);
    copied += static_cast<std::int64_t>(n);
  }
  if (copied > max_bytes) throw Error("retrieved artifact exceeds --max-bytes");
  // A copy within the limit ended at the stream's end: the stream's digest
  // covers exactly the bytes copied.
  return StreamDigest{download.body->sha256(), copied};
}

PulledFile v12PullFile(const Context& ctx, const std::string& client, const std::string& remote,
                       const std::string& destination, RemoteFile kind, std::int64_t max_bytes,
                       const ProgressFunc& progress) {
  auto stream = v12Operation(ctx, client, "file.read", fileReadPayload(remote, kind, max_bytes), {"file.result"});
  Retrieval r;
  auto onMeta = [&](const protocol::Envelope& e) {
    r.meta = protocol::decodePayload<protocol::FileMeta>(e);
    r.target = localFileTarget(destination, r.meta->name);
    struct stat st {};
    if (::stat(r.target.c_str(), &st) == 0) throw errorf("local destination {} already exists", quote(r.target));
    if (errno != ENOENT) throw errnoError("stat", r.target);
    const std::string dir = dirName(r.target);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw PathError("mkdir", dir, ec);
    r.temp = std::make_unique<TempFile>(dir, std::string(kPullTempPrefix));
    r.out = std::make_unique<DirectWriter>(r.temp->fd(), r.temp->path());
    r.out->syncBehind();
    if (isArtifactPath(r.meta->path)) {
      r.artifact_path = r.meta->path;
      StreamDigest got = downloadV12Artifact(
          ctx, r.artifact_path, [&](const char* data, std::size_t n) { r.out->write(std::string_view(data, n)); },
          max_bytes, progress);
      r.written = got.size;
      r.artifact_sha256 = got.sha256;
    }
  };
  auto onChunk = [&](const protocol::Envelope& e) {
    if (!r.temp) throw Error("received file content before metadata");
    auto chunk = protocol::decodePayload<protocol::FileChunk>(e);
    const auto n = static_cast<std::int64_t>(chunk.data.data.size());
    if (r.written + n > max_bytes) throw Error("retrieved file exceeds --max-bytes");
    r.out->write(chunk.data.data);
    r.digest.update(chunk.data.data);
    r.written += n;
  };
  auto on_result = [&](const protocol::Envelope& e) {
    auto result = protocol::decodePayload<protocol::FileResult>(e);
    if (!result.error.empty()) throw Error(result.error);
    if (!r.meta || !r.temp) throw Error("retrieved file size or SHA-256 verification failed");
    const std::string got = r.artifact_path.empty() ? r.digest.finishHex() : r.artifact_sha256;
    if (r.written != r.meta->size || r.written != result.size || got != r.meta->sha256 || got != result.sha256) {
      throw Error("retrieved file size or SHA-256 verification failed");
    }
    r.out->finish();
    placePulled(*r.temp, r.target);
    if (!r.artifact_path.empty()) acknowledge(ctx, r.artifact_path);
  };
  scanProtocolStream(*stream, [&](const protocol::Envelope& e, const std::string&) {
    if (e.type == "file.meta") {
      onMeta(e);
    } else if (e.type == "file.chunk") {
      onChunk(e);
    } else if (e.type == "file.result") {
      on_result(e);
      return true;
    } else if (e.type == "transfer.progress" && progress) {
      progress(protocol::decodePayload<fleetapi::TransferProgress>(e));
    }
    return false;
  });
  return PulledFile{*r.meta, r.target};
}

namespace {

// The description as `pull` and `file read` print it with --json.
Json describeJSON(const protocol::FileMeta& meta) { return toJsonValue(meta); }

std::int64_t maxBytesFlag(const CommandContext& c) {
  const std::int64_t max_bytes = c.flags.getInt("max-bytes");
  if (max_bytes < 0) throw Error("--max-bytes must not be negative");
  return max_bytes;
}

}  // namespace

std::unique_ptr<Command> newPullCommand() {
  auto cmd = std::make_unique<Command>("pull <client> <remote-file-or-artifact-id> <local-destination>",
                                       "Retrieve one exact file without reverse syncing source");
  cmd->setExample(
      "  zorv pull box build/report.html ./report.html  # relative to the client's home\n"
      "  zorv pull box /var/log/app.log /tmp/            # into a folder, under its own name\n"
      "  zorv pull box art_0123 shot.png --temporary     # an artifact a command left\n");
  cmd->setArgs(exactArgs(3));
  cmd->flags().addBool("temporary", false, "treat the remote argument as a temporary artifact ID");
  cmd->flags().addInt64("max-bytes", kPullDefaultMaxBytes, "maximum accepted file size");
  // An interrupt ends the transfer through its context, so the temporary
  // file is removed rather than left behind.
  cmd->setCatchesSignals();
  cmd->setRun([](CommandContext& c) {
    ProgressFunc progress;
    if (!c.global.json) progress = [&c](const fleetapi::TransferProgress& p) { printTransferProgress(c.err, p); };
    const RemoteFile kind = c.flags.getBool("temporary") ? RemoteFile::kTemporaryArtifact : RemoteFile::kPath;
    const std::int64_t max_bytes = maxBytesFlag(c);
    PulledFile pulled;
    explainUnreached(c.ctx, "pull", c.args[0], ClaimStep::kNamed, [&] {
      pulled = v12PullFile(c.ctx, c.args[0], c.args[1], c.args[2], kind, max_bytes, progress);
    });
    if (c.global.json) {
      Json out = Json::object();
      out["file"] = describeJSON(pulled.meta);
      out["local_path"] = pulled.local_path;
      writeJSONValue(c.out, out);
      return;
    }
    // The name and digest are the client's words.
    c.out << fmt::format("Retrieved {} to {} ({} bytes, sha256 {}).\n", escapeForTerminal(pulled.meta.name),
                         pulled.local_path, pulled.meta.size, escapeForTerminal(pulled.meta.sha256));
  });
  return cmd;
}

namespace {

std::unique_ptr<Command> newFileReadCommand() {
  auto cmd = std::make_unique<Command>("read <client> <remote-file>", "Read one exact remote file to stdout");
  cmd->setArgs(exactArgs(2));
  cmd->flags().addInt64("max-bytes", kFileReadDefaultMaxBytes, "maximum accepted file size");
  cmd->setCatchesSignals();
  cmd->setRun([](CommandContext& c) {
    const Context& ctx = c.ctx;
    const std::int64_t max_bytes = maxBytesFlag(c);
    auto stream = v12Operation(ctx, c.args[0], "file.read", fileReadPayload(c.args[1], RemoteFile::kPath, max_bytes),
                               {"file.result"});
    std::optional<protocol::FileMeta> meta;
    std::optional<protocol::FileResult> result;
    std::string content;
    std::string artifact_path;
    scanProtocolStream(*stream, [&](const protocol::Envelope& e, const std::string&) {
      if (e.type == "file.meta") {
        meta = protocol::decodePayload<protocol::FileMeta>(e);
        if (isArtifactPath(meta->path)) {
          artifact_path = meta->path;
          downloadV12Artifact(
              ctx, artifact_path, [&](const char* data, std::size_t n) { content.append(data, n); }, max_bytes);
        }
      } else if (e.type == "file.chunk") {
        auto chunk = protocol::decodePayload<protocol::FileChunk>(e);
        // Held in memory: inline content obeys the same limit as an artifact.
        if (static_cast<std::int64_t>(content.size() + chunk.data.data.size()) > max_bytes) {
          throw Error("retrieved file exceeds --max-bytes");
        }
        content += chunk.data.data;
      } else if (e.type == "file.result") {
        result = protocol::decodePayload<protocol::FileResult>(e);
        return true;
      }
      return false;
    });
    if (!meta || static_cast<std::int64_t>(content.size()) != meta->size || result->size != meta->size ||
        sha256Hex(content) != meta->sha256 || result->sha256 != meta->sha256) {
      throw Error("retrieved file size or SHA-256 verification failed");
    }
    if (!artifact_path.empty()) acknowledge(ctx, artifact_path);
    if (c.global.json) {
      Json out = Json::object();
      if (isValidUtf8(content)) {
        out["content"] = content;
        out["encoding"] = "utf-8";
      } else {
        out["content"] = base64Encode(content);
        out["encoding"] = "base64";
      }
      out["file"] = describeJSON(*meta);
      writeJSONValue(c.out, out);
      return;
    }
    c.out.write(content.data(), static_cast<std::streamsize>(content.size()));
    flushOutput(c.out);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newFileCommand() {
  auto group = std::make_unique<Command>("file", "Read exact remote files");
  group->add(newFileReadCommand());
  return group;
}

}  // namespace zorv::cli
