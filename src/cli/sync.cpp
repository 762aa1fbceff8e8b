// `zorv sync`: register the worktree, ask the parent daemon to bring it onto
// a client, and follow the NDJSON stream as progress lines and a summary, or
// pass it through unchanged with --json.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/daemon_client.h"
#include "cli/output.h"
#include "cli/repo_context.h"
#include "fleetapi/transfer.h"
#include "fleetstate/repos.h"
#include "protocol/sync.h"

namespace zorv::cli {

namespace {

constexpr double kMiB = 1048576.0;

// One line of upload or download progress, as shown on standard error.
std::string formatTransferProgress(const fleetapi::TransferProgress& p) {
  // The last upload report carries no chunk number: it counts what the relay
  // already held. Show how many chunks the artifact has instead.
  if (p.phase == "uploaded") {
    std::int64_t chunks = (p.total + fleetapi::kChunkSize - 1) / fleetapi::kChunkSize;
    return fmt::format("{}: {}/{} bytes, {:.1f} MiB/s ({} chunks)\n", p.phase, p.bytes, p.total,
                       static_cast<double>(p.bytes_per_second) / kMiB, chunks);
  }
  return fmt::format("{}: {}/{} bytes, {:.1f} MiB/s (chunk {}, retries {})\n", p.phase, p.bytes, p.total,
                     static_cast<double>(p.bytes_per_second) / kMiB, p.chunk + 1, p.retries);
}

}  // namespace

std::unique_ptr<Command> newSyncCommand() {
  auto cmd = std::make_unique<Command>("sync <client> [source]",
                                       "Delta-sync a Git repository into its ZORV-owned client directory");
  cmd->setArgs(rangeArgs(1, 2));
  cmd->flags().addBool("full", false, "force a complete reconciliation snapshot");
  cmd->flags().addBool("tracked-only", false, "omit untracked non-ignored files for this sync");
  cmd->setRun([](CommandContext& c) {
    std::string root = resolveRepo(c.args.size() > 1 ? c.args[1] : ".");
    auto repo = fleetstate::openRepos()->add(root, "").repo;

    Json body = Json::object();
    body["client"] = c.args[0];
    body["full"] = c.flags.getBool("full");
    body["repo_id"] = repo.id;
    body["tracked_only"] = c.flags.getBool("tracked-only");
    auto stream = v12ControlStream(c.ctx, "/v12/control/sync", body);

    const bool json = c.global.json;
    scanProtocolStream(*stream, [&](const protocol::Envelope& e, const std::string& line) {
      if (json) {
        writeLine(c.out, line);
        return e.type == "sync.result" || e.type == "error";
      }
      if (e.type == "transfer.progress") {
        c.err << formatTransferProgress(protocol::decodePayload<fleetapi::TransferProgress>(e));
        c.err.flush();
      } else if (e.type == "sync.progress") {
        auto p = protocol::decodePayload<protocol::SyncProgress>(e);
        if (p.phase == "preparing") {
          c.err << fmt::format("Preparing {} snapshot: {} files, {} bytes so far\n", p.full ? "full" : "delta", p.files,
                               p.bytes);
          c.err.flush();
        } else if (p.phase == "prepared") {
          c.err << fmt::format("Prepared {} snapshot: {} changed, {} removed, {} compressed bytes\n",
                               p.full ? "full" : "delta", p.changed_files, p.removed_files, p.compressed_size);
          c.err.flush();
        }
      } else if (e.type == "sync.result") {
        auto r = protocol::decodePayload<protocol::SyncResult>(e);
        if (!r.error.empty()) return true;  // the reader fails with its text
        c.out << fmt::format("Synced {} to {}: {} changed, {} removed, {} bytes.\n", repo.name, r.destination, r.files,
                             r.removed, r.bytes);
        return true;
      } else if (e.type == "error") {
        return true;
      }
      return false;
    });
  });
  return cmd;
}

}  // namespace zorv::cli
