// `zorv sync`: register the worktree, ask the parent daemon to bring it onto
// a client, and follow the NDJSON stream as progress lines and a summary, or
// pass it through unchanged with --json.
#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/daemon_client.h"
#include "cli/output.h"
#include "cli/repo_context.h"
#include "cli/sync_progress.h"
#include "cli/unreached.h"
#include "core/text.h"
#include "fleetapi/transfer.h"
#include "fleetstate/repos.h"
#include "protocol/sync.h"

namespace zorv::cli {

std::unique_ptr<Command> newSyncCommand() {
  auto cmd = std::make_unique<Command>("sync <client> [source]",
                                       "Delta-sync a Git repository into its ZORV-owned client directory");
  cmd->setExample(
      "  zorv sync box                  # the worktree of the current directory\n"
      "  zorv sync box ~/src/app --full # send every file again\n"
      "  zorv sync box --tracked-only   # leave untracked files out\n");
  cmd->setArgs(rangeArgs(1, 2));
  cmd->flags().addBool("full", false, "force a complete reconciliation snapshot");
  cmd->flags().addBool("tracked-only", false, "omit untracked non-ignored files for this sync");
  // Ctrl-C ends the wait, so the command can say what became of the sync.
  cmd->setCatchesSignals();
  cmd->setRun([](CommandContext& c) {
    std::string root = resolveRepo(c.args.size() > 1 ? c.args[1] : ".");
    auto repo = fleetstate::openRepos()->add(root, "").repo;

    Json body = Json::object();
    body["client"] = c.args[0];
    body["full"] = c.flags.getBool("full");
    body["repo_id"] = repo.id;
    body["tracked_only"] = c.flags.getBool("tracked-only");
    const bool json = c.global.json;
    // Rewritten in place only where a person watches standard error.
    SyncProgressView progress(c.err, c.args[0], &c.err == &std::cerr && ::isatty(STDERR_FILENO) == 1);
    // Once a try's snapshot is uploaded the daemon tells the client to apply
    // it, so from then on a lost client may have applied it, in part or
    // whole; unless the relay answered for the client (an error routed back
    // from its side: it was offline), the daemon then ends the request
    // itself.
    bool handed_over = false;
    bool answered_for_client = false;
    // The daemon stopped waiting for the client after the hand-over (the
    // client connected to the relay again, or the relay connection ended).
    bool daemon_gave_up = false;
    auto follow = [&](const protocol::Envelope& e) {
      try {
        if (e.type == "error") {
          answered_for_client = !e.client_id.empty();
          daemon_gave_up = handed_over && !answered_for_client;
        } else if (e.type == "transfer.progress" &&
            protocol::decodePayload<fleetapi::TransferProgress>(e).phase == "uploaded") {
          handed_over = true;
        } else if (e.type == "sync.progress" &&
                   protocol::decodePayload<protocol::SyncProgress>(e).phase == "retrying-full") {
          handed_over = false;  // the refused delta changed nothing; the full try is yet to be uploaded
        }
      } catch (...) {
        // Text mode reports a payload it cannot read; --json passes it on.
      }
    };
    auto handler = [&](const protocol::Envelope& e, const std::string& line) {
      follow(e);
      if (json) {
        writeLine(c.out, line);
        return e.type == "sync.result" || e.type == "error";
      }
      if (e.type == "transfer.progress") {
        progress.transfer(protocol::decodePayload<fleetapi::TransferProgress>(e));
      } else if (e.type == "sync.progress") {
        progress.sync(protocol::decodePayload<protocol::SyncProgress>(e));
      } else if (e.type == "sync.result") {
        progress.finish();
        auto r = protocol::decodePayload<protocol::SyncResult>(e);
        if (!r.error.empty()) return true;  // the reader fails with its text
        c.out << fmt::format("Synced {} to {}: {} changed, {} removed, {} bytes.\n", repo.name,
                             escapeForTerminal(r.destination), r.files, r.removed, r.bytes);
        return true;
      } else if (e.type == "error") {
        progress.finish();
        return true;
      }
      return false;
    };
    std::string again = fmt::format("zorv{} sync {}", json ? " --json" : "", c.args[0]);
    if (c.args.size() > 1) again += " " + c.args[1];
    if (c.flags.getBool("full")) again += " --full";
    if (c.flags.getBool("tracked-only")) again += " --tracked-only";
    try {
      // The daemon claims the client itself: no claim is the next step.
      explainUnreached(
          c.ctx, "sync", c.args[0], ClaimStep::kLeftOut,
          [&] {
            auto stream = v12ControlStream(c.ctx, "/v12/control/sync", body);
            try {
              scanDaemonStream(c.ctx, *stream, again, handler);
            } catch (const ReplyError& e) {
              if (!daemon_gave_up || c.ctx.done()) throw;
              throw Error("sync outcome unknown: " + std::string(e.what()) + "; run `" + again + "` again",
                          std::current_exception());
            }
          },
          [&] { return handed_over && !answered_for_client; });
    } catch (...) {
      auto err = std::current_exception();
      // Once the client has the snapshot it applies it whatever becomes of
      // this request: neither the daemon's end nor an interrupt stops it.
      if (c.ctx.done()) {
        if (!handed_over) throw Error("interrupted", err);
        throw Error("interrupted: the sync was handed to client " + quote(c.args[0]) +
                        " and may still finish there; run `" + again + "` again to see where it stands",
                    err);
      }
      if (handed_over && is<DaemonStreamEnded>(err)) throw Error("sync outcome unknown: " + messageOf(err), err);
      throw;
    }
  });
  return cmd;
}

}  // namespace zorv::cli
