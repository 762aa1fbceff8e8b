// Repository sync from the parent: POST /v12/control/sync and the try it
// runs once, or twice when the client refuses a delta.
#include "parent/sync.h"

#include <stdlib.h>

#include <filesystem>

#include "core/alloc.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/path.h"
#include "core/scope.h"
#include "core/text.h"
#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "fleetstate/state.h"
#include "net/json_api.h"
#include "snapshot/build.h"
#include "state/state.h"

namespace zorv::parent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSnapshotDirPattern = "zorv-v12-snapshot-";
constexpr std::string_view kSnapshotArtifactKind = "snapshot";

std::int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

fleetstate::Repo activeRepo(const std::string& ref) { return fleetstate::openRepos()->get(ref, false); }

std::string queuedClaimMessage(const std::string& ref, const fleetapi::ClaimResult& claim) {
  std::string message = claim.error.empty() ? "" : claim.error + "; ";
  message += "the claim on client " + quote(ref) + " waits at the relay";
  if (claim.position > 0) message += " (position " + std::to_string(claim.position) + " in its queue)";
  return message + ", behind another parent's claim or a cleanup that is not verified (quarantine); see which with " +
         "`zorv sessions`; release a claim of this parent with `zorv session release " + ref +
         "`, then run `zorv sync " + ref + "` again";
}

Syncer::Syncer(const DaemonBasics& basics, const fleetapi::Client& api, RelayLink& link, PendingTable& pending,
               ClientDirectory& clients)
    : basics_(basics),
      api_(api),
      link_(link),
      pending_(pending),
      clients_(clients),
      sync_bases_(fleetstate::syncBaseDir()) {}

void Syncer::handleSync(net::ServerRequest& req, net::ResponseWriter& res) {
  SyncRequest sr;
  try {
    Json j = net::decodeJSON(req, {"client", "repo_id", "full", "tracked_only"});
    JsonReader(j, "sync request")
        .get("client", sr.client)
        .get("repo_id", sr.repo_id)
        .get("full", sr.full)
        .get("tracked_only", sr.tracked_only);
  } catch (...) {
    net::writeDecodeError(res, std::current_exception());
    return;
  }
  const Context& ctx = req.context();
  // Always through the fleet, even for an identifier: the client's home
  // directory names the destination.
  auto found = clients_.route(ctx, sr.client, res);
  if (!found) return;
  const protocol::Machine& client = *found;
  fleetstate::Repo repo;
  try {
    repo = activeRepo(sr.repo_id);
  } catch (...) {
    net::writeError(res, 404, messageOf(std::current_exception()));
    return;
  }
  fleetapi::ClaimResult claim;
  try {
    claim = api_.claim(ctx, client.id, std::chrono::milliseconds(0));
  } catch (...) {
    net::writeError(res, 409, messageOf(std::current_exception()));
    return;
  }
  // A queued claim would make the sync wait behind another parent.
  if (claim.status != "claimed") {
    net::writeError(res, 409, queuedClaimMessage(sr.client, claim));
    return;
  }

  res.setHeader("Content-Type", "application/x-ndjson");
  res.writeHeader(200);
  LineSink emit = [&res](const protocol::Envelope& e) {
    try {
      res.write(protocol::encodeEnvelope(e) + "\n");
      res.flush();
    } catch (...) {
      // A caller that went away shows as the end of its request context.
    }
  };
  runSync(ctx, emit, client, claim.session, repo, sr.full, sr.tracked_only);
}

std::shared_ptr<void> Syncer::takeSyncTurn(const Context& ctx, const std::string& client_id,
                                           const std::function<void()>& on_wait) {
  auto end_turn = [this, client_id] {
    std::lock_guard lock(turns_mu_);
    syncing_.erase(client_id);
    turns_cv_.notify_all();
  };
  using Turn = ScopeExit<decltype(end_turn)>;
  {
    std::unique_lock lock(turns_mu_);
    if (syncing_.insert(client_id).second) return std::make_shared<Turn>(end_turn);
  }
  on_wait();
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(turns_mu_);
    turns_cv_.notify_all();
  });
  {
    std::unique_lock lock(turns_mu_);
    turns_cv_.wait(lock, [&] { return ctx.done() || !syncing_.count(client_id); });
    if (!ctx.done()) {
      syncing_.insert(client_id);
      return std::make_shared<Turn>(end_turn);
    }
  }
  std::rethrow_exception(ctx.err());
}

void Syncer::runSync(const Context& ctx, const LineSink& emit, const protocol::Machine& client,
                     const protocol::Claim& claim, const fleetstate::Repo& repo, bool full_first, bool tracked_only) {
  // Building the snapshot freed tens of megabytes, which go back now.
  ScopeExit give_back([] { releaseFreeMemory(); });
  std::shared_ptr<void> turn;
  try {
    turn = takeSyncTurn(ctx, client.id, [&] {
      protocol::SyncProgress waiting;
      waiting.phase = "waiting";
      try {
        emit(protocol::newRoutedEnvelope("sync.progress", "", basics_.profile.fleet_id, basics_.profile.device_id,
                                         client.id, claim.id, waiting));
      } catch (...) {
      }
    });
  } catch (...) {
    emit(protocolErrorEnvelope("", messageOf(std::current_exception())));
    return;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool full = full_first || attempt > 0;
    SyncOutcome out;
    try {
      out = syncAttempt(ctx, emit, client, claim, repo, full, tracked_only, turn);
    } catch (...) {
      emit(protocolErrorEnvelope("", messageOf(std::current_exception())));
      return;
    }
    if (out.needs_full && !full) {
      protocol::SyncProgress retry;
      retry.phase = "retrying-full";
      retry.full = true;
      try {
        emit(protocol::newRoutedEnvelope("sync.progress", "", basics_.profile.fleet_id, basics_.profile.device_id,
                                         client.id, claim.id, retry));
      } catch (...) {
      }
      continue;
    }
    if (out.result.error.empty()) {
      try {
        sync_bases_.save(client.id, repo.id, out.manifest);
      } catch (...) {
        // The next sync is then a delta against the older base, which the
        // client refuses and the full retry repairs.
      }
    }
    return;
  }
}

SyncOutcome Syncer::syncAttempt(const Context& ctx, const LineSink& emit, const protocol::Machine& client,
                                const protocol::Claim& claim, const fleetstate::Repo& repo, bool full,
                                bool tracked_only, const std::shared_ptr<void>& turn) {
  // It and the archive inside go when the try ends.
  TempDirectory dir(fs::temp_directory_path().string(), std::string(kSnapshotDirPattern));
  snapshot::BuildOptions options;
  options.context = ctx;
  for (const auto& inc : repo.includes) options.includes.push_back({inc.source_path, inc.destination});
  options.excludes = repo.excludes;
  options.tracked_only = tracked_only;
  // One per repository, whichever client it is synced to; without one every
  // file is read.
  try {
    options.scan_cache = joinPath(fleetstate::scanCacheDir(), fleetstate::key(repo.id) + ".cache");
  } catch (...) {
  }

  std::string request_id = randomRequestID();
  auto routed = [&](const std::string& type, const std::string& rid, const auto& payload) {
    return protocol::newRoutedEnvelope(type, rid, basics_.profile.fleet_id, basics_.profile.device_id, client.id,
                                       claim.id, payload);
  };

  basics_.logger.info("fleet snapshot preparation started",
                      {{"parent_id", basics_.profile.device_id}, {"client_id", client.id}, {"repo_id", repo.id}});
  auto started = basics_.timing.now();
  snapshot::BuildResult built;
  std::shared_ptr<const snapshot::Manifest> base;
  if (!full) {
    auto loaded = sync_bases_.load(client.id, repo.id);
    if (loaded.found) base = std::move(loaded.manifest);
  }
  // A large snapshot takes a while to build: say how far it got once that
  // takes longer than a moment, and at that pace after.
  auto last_report = started;
  const bool building_full = !base;
  options.progress = [&](std::int64_t files, std::int64_t bytes) {
    auto now = basics_.timing.now();
    if (now - last_report < basics_.timing.preparing_progress_interval) return;
    last_report = now;
    protocol::SyncProgress preparing;
    preparing.phase = "preparing";
    preparing.full = building_full;
    preparing.tracked_only = tracked_only;
    preparing.files = files;
    preparing.bytes = bytes;
    try {
      emit(routed("sync.progress", request_id, preparing));
    } catch (...) {
    }
  };
  if (base) {
    built = snapshot::buildDeltaWithOptions(repo.path, dir.path(), *base, options);
  } else {
    built = snapshot::buildWithOptions(repo.path, dir.path(), options);
  }
  const snapshot::Manifest& m = built.manifest;
  basics_.logger.info("fleet snapshot prepared", {{"parent_id", basics_.profile.device_id},
                                                  {"client_id", client.id},
                                                  {"repo_id", repo.id},
                                                  {"duration_ms", wholeMillis(basics_.sinceStart(started))},
                                                  {"compressed_bytes", built.size}});

  // What was built is told before it travels, in the order of the work.
  protocol::SyncProgress prepared;
  prepared.phase = "prepared";
  prepared.full = m.full;
  prepared.tracked_only = tracked_only;
  prepared.changed_files = static_cast<std::int64_t>(m.changes.size());
  prepared.removed_files = static_cast<std::int64_t>(m.removals.size());
  prepared.total_files = static_cast<std::int64_t>(m.entries.size());
  prepared.tracked_files = m.tracked_files;
  prepared.untracked_files = m.untracked_files;
  prepared.explicit_files = m.explicit_files;
  prepared.compressed_size = built.size;
  try {
    emit(routed("sync.progress", request_id, prepared));
  } catch (...) {
  }

  auto archive = std::make_unique<FileReader>(built.path);

  fleetapi::Client uploader = api_;
  uploader.progress = [&](const fleetapi::TransferProgress& p) {
    try {
      emit(routed("transfer.progress", request_id, p));
    } catch (...) {
    }
    basics_.logger.debug("snapshot transfer progress", {{"request_id", request_id},
                                                        {"client_id", client.id},
                                                        {"session_id", claim.id},
                                                        {"bytes", p.bytes},
                                                        {"total", p.total},
                                                        {"retries", p.retries}});
  };
  std::string artifact_id;
  const auto upload_started = basics_.timing.now();
  try {
    artifact_id = uploader.uploadArtifact(ctx, claim.id, request_id, client.id, std::string(kSnapshotArtifactKind),
                                          *archive, built.size, built.sha256);
  } catch (...) {
    archive.reset();
    throw;
  }
  archive.reset();
  basics_.logger.debug("fleet snapshot phases", {{"request_id", request_id},
                                                 {"git_listing_ms", wholeMillis(built.times.listing)},
                                                 {"scan_ms", wholeMillis(built.times.scanning)},
                                                 {"archive_ms", wholeMillis(built.times.archiving)},
                                                 {"upload_ms", wholeMillis(basics_.sinceStart(upload_started))}});

  std::string destination;
  try {
    destination =
        fleetstate::clientRepoDestination(client.home_directory, basics_.profile.device_id, repo.slug, repo.id);
  } catch (...) {
    destination.clear();
  }

  PendingRequest waiter = pending_.add(request_id, {"sync.result"}, client.id);
  ReleaseOnExit release{waiter};

  protocol::SyncStart start;
  start.workspace = {repo.id, repo.name, repo.slug, basics_.profile.device_id};
  start.destination = destination;
  start.snapshot_id = built.snapshot_id;
  start.base_snapshot_id = m.base_snapshot_id;
  start.full = m.full;
  start.tracked_only = tracked_only;
  start.snapshot_path = "/v12/artifacts/" + artifact_id;
  start.archive_sha256 = built.sha256;
  start.compressed_size = built.size;
  start.changed_files = prepared.changed_files;
  start.removed_files = prepared.removed_files;
  start.total_files = prepared.total_files;
  start.tracked_files = m.tracked_files;
  start.untracked_files = m.untracked_files;
  start.explicit_files = m.explicit_files;
  start.force_init = m.full;
  link_.send(ctx, client.id, claim.id, "sync.start", request_id, toJsonValue(start));
  basics_.logger.info("fleet repository sync started", {{"fleet_id", basics_.profile.fleet_id},
                                                        {"parent_id", basics_.profile.device_id},
                                                        {"client_id", client.id},
                                                        {"session_id", claim.id},
                                                        {"request_id", request_id},
                                                        {"repo_id", repo.id},
                                                        {"repo_name", repo.name},
                                                        {"snapshot_id", built.snapshot_id},
                                                        {"base_snapshot_id", m.base_snapshot_id},
                                                        {"full", m.full},
                                                        {"tracked_only", tracked_only},
                                                        {"changed_files", start.changed_files},
                                                        {"removed_files", start.removed_files},
                                                        {"compressed_bytes", built.size}});

  // No time limit of its own: a large apply takes what it takes. A caller
  // that goes away sends no "cancel"; the client finishes on its own, and
  // its result is still awaited: the next sync waits for it rather than
  // meet a busy client, and builds on what it applied.
  for (;;) {
    protocol::Envelope e;
    switch (waiter.events->pop(ctx, e)) {
      case EventQueue::Next::kCanceled:
        release.dismiss();
        abandoned_syncs_.go([this, waiter, turn, client_id = client.id, repo_id = repo.id, manifest = m,
                             request_id](const Context& task) {
          ReleaseOnExit released{waiter};
          for (;;) {
            protocol::Envelope reply;
            if (waiter.events->pop(task, reply) != EventQueue::Next::kEvent || reply.type == "error") return;
            if (reply.type != "sync.result") continue;
            protocol::SyncResult result;
            try {
              result = protocol::decodePayload<protocol::SyncResult>(reply);
            } catch (...) {
              return;
            }
            basics_.logger.info("fleet repository sync finished after its caller left",
                                {{"client_id", client_id},
                                 {"request_id", request_id},
                                 {"repo_id", repo_id},
                                 {"snapshot_id", manifest.snapshot_id},
                                 {"needs_full", result.needs_full},
                                 {"error", result.error}});
            if (result.error.empty()) {
              try {
                sync_bases_.save(client_id, repo_id, manifest);
              } catch (...) {
              }
            }
            return;
          }
        });
        std::rethrow_exception(ctx.err());
      case EventQueue::Next::kClosed:
        throw Error("relay disconnected");
      case EventQueue::Next::kEvent:
        break;
    }
    if (e.type == "sync.result") {
      auto result = protocol::decodePayload<protocol::SyncResult>(e);
      basics_.logger.info("fleet repository sync finished", {{"parent_id", basics_.profile.device_id},
                                                             {"client_id", client.id},
                                                             {"session_id", claim.id},
                                                             {"request_id", request_id},
                                                             {"repo_id", repo.id},
                                                             {"snapshot_id", built.snapshot_id},
                                                             {"full", result.full},
                                                             {"files", result.files},
                                                             {"removed", result.removed},
                                                             {"bytes", result.bytes},
                                                             {"duration_ms", result.duration_ms},
                                                             {"needs_full", result.needs_full},
                                                             {"error", result.error}});
      SyncOutcome out{result, m, result.needs_full};
      if (result.needs_full && !full) return out;
      out.result.destination = destination;
      e.payload = toJsonValue(out.result);
      try {
        emit(e);
      } catch (...) {
      }
      return out;
    }
    try {
      emit(e);
    } catch (...) {
    }
    if (e.type == "error") throw Error(protocol::errorMessageOf(e));
  }
}

}  // namespace zorv::parent
