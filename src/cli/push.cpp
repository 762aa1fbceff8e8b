// `push`: one verified, session-scoped file for a client, uploaded as a
// relay artifact and named in one "push.start" operation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/daemon_client.h"
#include "cli/files.h"
#include "cli/inventory.h"
#include "cli/output.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/path.h"
#include "core/text.h"
#include "snapshot/pathrules.h"

namespace zorv::cli {

namespace {

constexpr std::size_t kUploadRequestIDBytes = 12;


// Prints one upload progress record: an envelope line with --json, else a
// text line on standard error.
std::function<void(const fleetapi::TransferProgress&)> transferReporter(const std::string& request_id,
                                                                        const std::string& parent_id,
                                                                        const std::string& client_id,
                                                                        const std::string& session_id,
                                                                        CommandContext& c) {
  return [=, &c](const fleetapi::TransferProgress& p) {
    if (c.global.json) {
      auto env = protocol::newRoutedEnvelope("transfer.progress", request_id, "", parent_id, client_id, session_id,
                                             toJsonValue(p));
      writeJSONValue(c.out, toJsonValue(env));
      return;
    }
    printTransferProgress(c.err, p);
  };
}

}  // namespace

protocol::Machine resolveTransferClient(const Context& ctx, const fleetapi::Client& relay, const std::string& client) {
  protocol::FleetSnapshot fleet;
  relay.json(ctx, "GET", "/v12/fleet", nullptr, fleetapi::into(fleet));
  auto found = matchClients(fleet.clients, client);
  if (found.by_id) return *found.by_id;
  if (found.by_name.size() != 1) throw errorf("client {} was not found uniquely; use zorv discover", quote(client));
  return found.by_name.front();
}

protocol::PushResult deliverFile(const Context& ctx, CommandContext& c, const std::string& client,
                                 const std::string& local_path, Delivery delivery, const std::string& npm) {
  const bool npm_cache = delivery == Delivery::kNpmCache;
  struct stat st {};
  if (::lstat(local_path.c_str(), &st) != 0) throw errnoError("lstat", local_path);
  if (!S_ISREG(st.st_mode)) throw Error("push accepts exactly one regular file, not a directory or symlink");
  if (st.st_size > kPushMaxBytes) throw Error("push exceeds the 16 GiB limit");
  const std::string name = baseName(cleanPath(local_path));
  try {
    snapshot::validatePath(name, snapshot::kWindowsTarget);
  } catch (...) {
    throw wrap("non-portable filename", std::current_exception());
  }
  // Held open from hashing to the end of the delivery.
  FileReader file(local_path, O_NOFOLLOW);
  StreamDigest digest = sha256(file);
  file.rewind();

  fleetapi::MachineAccess api = v12ParentAPI();
  protocol::Machine target = resolveTransferClient(ctx, api.client, client);
  const auto& caps = target.capabilities;
  if (std::find(caps.begin(), caps.end(), kPushCapability) == caps.end()) {
    throw Error("client requires an ZORV update with chunked transfer/push support");
  }
  fleetapi::ClaimResult claim = api.client.claim(ctx, target.id, std::chrono::nanoseconds(0));
  if (claim.status != "claimed") throw Error("client is not available for a claim");

  const std::string request_id = "req_" + hexEncode(randomBytes(kUploadRequestIDBytes));
  api.client.progress = transferReporter(request_id, api.profile.device_id, target.id, claim.session.id, c);
  const std::string kind(npm_cache ? kNpmCacheArtifactKind : kPushArtifactKind);
  std::string artifact_id = api.client.uploadArtifact(ctx, claim.session.id, request_id, target.id, kind, file,
                                                      digest.size, digest.sha256);

  protocol::PushStart payload;
  payload.artifact_path = std::string(kArtifactPathPrefix) + artifact_id;
  payload.name = name;
  payload.size = digest.size;
  payload.sha256 = digest.sha256;
  payload.npm_cache = npm_cache;
  payload.npm = npm;
  auto stream = v12Operation(ctx, target.id, "push.start", toJsonValue(payload), {"push.result"});
  protocol::PushResult result;
  scanProtocolStream(*stream, [&](const protocol::Envelope& e, const std::string& line) {
    if (c.global.json) {
      c.out << line << '\n';
      c.out.flush();
      c.out.clear();
    }
    if (e.type == "transfer.progress") {
      auto p = protocol::decodePayload<fleetapi::TransferProgress>(e);
      if (!c.global.json) printTransferProgress(c.err, p);
      return false;
    }
    if (e.type != "push.result") return false;
    result = protocol::decodePayload<protocol::PushResult>(e);
    if (!result.error.empty()) throw Error(result.error);
    if (!c.global.json) {
      if (result.cached) {
        c.out << fmt::format("Cached verified dependency ({} bytes)\n", result.size);
      } else {
        c.out << escapeForTerminal(result.path) << '\n';
      }
      c.out.flush();
    }
    return true;
  });
  return result;
}

std::unique_ptr<Command> newPushCommand() {
  auto cmd = std::make_unique<Command>("push <client> <local-file> --temporary",
                                       "Deliver one verified, session-scoped file outside source sync");
  cmd->setExample("  zorv push box ./fixtures/data.db --temporary  # removed when the claim ends\n");
  cmd->setArgs(exactArgs(2));
  cmd->flags().addBool("temporary", false,
                        "remove the delivered file when the session closes; no source-sync changes");
  cmd->setCatchesSignals();
  cmd->setRun([](CommandContext& c) {
    if (!c.flags.getBool("temporary")) throw Error("push currently requires --temporary; exact files only");
    deliverFile(c.ctx, c, c.args[0], c.args[1], Delivery::kPush, "");
  });
  return cmd;
}

}  // namespace zorv::cli
