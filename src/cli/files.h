// Single files between this parent and a client, outside repository sync:
// `pull` and `file read` fetch one exact remote file, `push` delivers one
// local file for the claim, and `deps prepare` bridges private npm packages
// into a client's npm cache. Content always travels as relay artifacts,
// verified by size and SHA-256.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/context.h"
#include "core/io.h"
#include "fleetapi/client.h"
#include "protocol/exec.h"
#include "protocol/inventory.h"

namespace zorv::cli {

inline constexpr std::int64_t kPullDefaultMaxBytes = 268435456;
inline constexpr std::int64_t kFileReadDefaultMaxBytes = 4194304;
inline constexpr std::string_view kPullTempPrefix = ".zorv-v12-pull-";
inline constexpr std::string_view kArtifactPathPrefix = "/v12/artifacts/";
inline constexpr std::int64_t kPushMaxBytes = 17179869184;
inline constexpr std::string_view kPushCapability = "push";
inline constexpr std::string_view kPushArtifactKind = "push";
inline constexpr std::string_view kNpmCacheArtifactKind = "npm-cache";
inline constexpr std::string_view kDefaultRegistryHost = "npm.pkg.github.com";
inline constexpr std::string_view kNpmBridgeDirPattern = "zorv-npm-bridge-";

std::unique_ptr<Command> newPullCommand();
std::unique_ptr<Command> newFileCommand();
std::unique_ptr<Command> newPushCommand();
std::unique_ptr<Command> newDepsCommand();

// Where a retrieved file named remote_name goes: into destination when it is
// an existing directory or ends with a separator, else destination itself.
// Throws the working directory's failure, or "client reported an unusable
// file name <quoted name>" when the name would have to be joined and its last element
// is "", "." or "..".
std::string localFileTarget(const std::string& destination, const std::string& remote_name);

using ProgressFunc = std::function<void(const fleetapi::TransferProgress&)>;

// One progress record as a line on standard error: "%s: %d/%d bytes, %.1f
// MiB/s (chunk %d, retries %d)", chunks counted from 1. A failed write is
// ignored.
void printTransferProgress(std::ostream& err, const fleetapi::TransferProgress& p);

// Copies a relay artifact into sink, refusing more than max_bytes bytes;
// returns the bytes copied and the SHA-256 of those bytes, which the
// download verified as it handed them over. progress (may be empty) gets
// the download's records. Throws "retrieved artifact exceeds --max-bytes",
// the relay client's failures or the sink's.
StreamDigest downloadV12Artifact(const Context& ctx, const std::string& path,
                                 const std::function<void(const char*, std::size_t)>& sink, std::int64_t max_bytes,
                                 const ProgressFunc& progress = {});

struct PulledFile {
  protocol::FileMeta meta;
  std::string local_path;
};

// What a pull's remote argument names: a path, or a temporary artifact a
// command left.
enum class RemoteFile { kPath, kTemporaryArtifact };

// Retrieves one file into a new local file, never replacing one. On failure
// no temporary file remains and nothing is at the target (unless only the
// acknowledgement failed). Throws "local destination <quoted name> already exists",
// "received file content before metadata", "retrieved file exceeds
// --max-bytes", "retrieved file size or SHA-256 verification failed", the
// client's "error" message, and the stream's, relay's and file system's
// failures.
// progress (may be empty) gets the client's upload and this side's download
// records.
PulledFile v12PullFile(const Context& ctx, const std::string& client, const std::string& remote,
                       const std::string& destination, RemoteFile kind, std::int64_t max_bytes,
                       const ProgressFunc& progress = {});

// The client by exact identifier, else the only one whose name matches
// without regard to letter case. Throws the fleet listing's failure or
// "client <quoted name> was not found uniquely; use zorv discover".
protocol::Machine resolveTransferClient(const Context& ctx, const fleetapi::Client& relay, const std::string& client);

// Where a delivered file goes on the client: its push folder, or its npm cache.
enum class Delivery { kPush, kNpmCache };
// Hashes, uploads and delivers one local regular file to a client (into its
// npm cache for kNpmCache); prints progress and the result as `push` does.
// Throws the local checks' messages, "client requires an ZORV update with
// chunked transfer/push support", "client is not available for a claim",
// the relay's, the stream's and the client's failures.
protocol::PushResult deliverFile(const Context& ctx, CommandContext& c, const std::string& client,
                                 const std::string& local_path, Delivery delivery, const std::string& npm);

}  // namespace zorv::cli
