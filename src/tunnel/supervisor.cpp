#include "tunnel/supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/fs.h"
#include "core/path.h"
#include "state/state.h"
#include "tunnel/files.h"

namespace zorv::tunnel {

namespace {

// Closes a descriptor (and so releases its lock) on every way out.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { close(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

Supervisor::Supervisor(std::string dir, Runtime runtime, Context ctx, SupervisorOptions options)
    : dir_(std::move(dir)), runtime_(std::move(runtime)), ctx_(std::move(ctx)), options_(std::move(options)) {}

Supervisor::~Supervisor() {
  shutdown();
  tasks_.cancel();
  tasks_.wait();
}

void Supervisor::loadDefinitions() {
  std::string path = joinPath(dir_, kDefinitionsFileName);
  std::string text;
  try {
    text = readFile(path);
  } catch (...) {
    if (isNotExist(std::current_exception())) return;
    throw;
  }
  if (text.empty()) return;
  std::vector<Definition> defs;
  try {
    defs = decodeJson<std::vector<Definition>>(text, "definitions");
  } catch (...) {
    throw wrap("read tunnel definitions", std::current_exception());
  }
  std::lock_guard lock(mu_);
  for (auto& def : defs) {
    // No connector survives its supervisor.
    def.record.pid = 0;
    def.record.connector_ready = false;
    if (auto old = findLocked(def.request.request_id)) {
      old->def = std::move(def);
    } else {
      auto e = std::make_shared<Entry>();
      e->def = std::move(def);
      entries_.push_back(std::move(e));
    }
  }
}

std::vector<RestoredWork> Supervisor::restore(bool resume) {
  std::vector<RestoredWork> work;
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    Definition& d = e->def;
    if (resume && d.request.autostart && !d.stop_pending) {
      d.request.resume_activation_id = d.record.activation_id;
      if (d.record.state == kStateStopped) {
        d.request.hostname = d.record.hostname;
        d.request.request_id = randomID();
        Record fresh;
        fresh.state = kStateProvisioning;
        fresh.background = true;
        fresh.autostart = true;
        fresh.hostname = d.request.hostname;
        fresh.request_id = d.request.request_id;
        fresh.port = d.request.port;
        d.record = std::move(fresh);
        d.allocation_attempted = false;
      }
      work.push_back({e, true});
    } else if (d.record.state == kStateStopped && !d.stop_pending) {
      continue;
    } else {
      d.stop_pending = true;
      d.preserve_autostart = d.request.autostart;
      setStopCause(d.record, kSourceSupervisor, kReasonRecoveryReconcile);
      work.push_back({e, false});
    }
  }
  try {
    saveLocked();
  } catch (...) {
    logger().error("tunnel_restore_save_failed");
  }
  return work;
}

void Supervisor::launch(const EntryPtr& e, bool start) {
  std::lock_guard lock(mu_);
  launchLocked(e, start);
}

void Supervisor::launchLocked(const EntryPtr& e, bool start) {
  if (e->worker) return;
  // Not derived from the supervisor's context: a shutdown cancels each
  // worker itself, after recording why, so no worker can end unrecorded.
  Context wctx = tasks_.context().child();
  e->worker = wctx;
  if (ctx_.done()) {
    markSupervisorStopLocked(*e, stopReason());
    wctx.cancel();
  }
  try {
    tasks_.go([this, e, wctx, start](const Context&) { runWorker(e, wctx, start); });
  } catch (...) {
    e->worker.reset();
    throw;
  }
}

void Supervisor::runWorker(const EntryPtr& e, const Context& wctx, bool start) {
  try {
    runEntry(wctx, e, start);
  } catch (const std::exception& ex) {
    logger().error("tunnel entry worker failed", {{"request_id", request(e).request_id}, {"error", ex}});
  } catch (...) {
    logger().error("tunnel entry worker failed", {{"request_id", request(e).request_id}});
  }
  std::lock_guard lock(mu_);
  e->worker.reset();
  if (e->cleanup_after_worker) {
    e->cleanup_after_worker = false;
    try {
      launchLocked(e, false);
    } catch (const std::exception& ex) {
      logger().error("tunnel entry worker failed", {{"request_id", e->def.request.request_id}, {"error", ex}});
    }
  }
  const Definition& d = e->def;
  if (!e->worker && d.record.state == kStateStopped && !d.stop_pending && !d.record.error.empty() &&
      d.record.id.empty() && d.request.resume_activation_id.empty()) {
    // A start that failed before the relay held anything for it: its caller
    // got the error, and there is nothing to stop or remove.
    std::erase(entries_, e);
  }
  try {
    saveLocked();
  } catch (...) {
    // The next successful save writes it.
  }
  workers_cv_.notify_all();
}

void Supervisor::stop(const EntryPtr& e, bool preserve_autostart, std::string_view source, std::string_view reason) {
  std::optional<Context> worker;
  {
    std::lock_guard lock(mu_);
    Definition& d = e->def;
    // A worker that ran its cleanup already will not look again.
    if (e->worker && d.record.state == kStateStopped && !d.stop_pending) e->cleanup_after_worker = true;
    setStopCause(d.record, source, reason);
    d.stop_pending = true;
    d.preserve_autostart = preserve_autostart;
    if (!preserve_autostart) {
      d.request.autostart = false;
      d.record.autostart = false;
    }
    worker = e->worker;
    try {
      saveLocked();
    } catch (...) {
      // Kept in memory; the next successful save writes it.
    }
  }
  if (worker) {
    worker->cancel();
  } else {
    launch(e, false);
  }
}

Record Supervisor::snapshot(const EntryPtr& e) const {
  std::lock_guard lock(mu_);
  return e->def.record;
}

StartRequest Supervisor::request(const EntryPtr& e) const {
  std::lock_guard lock(mu_);
  return e->def.request;
}

Definition Supervisor::definition(const EntryPtr& e) const {
  std::lock_guard lock(mu_);
  return e->def;
}

std::vector<EntryPtr> Supervisor::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

EntryPtr Supervisor::find(std::string_view request_id) const {
  std::lock_guard lock(mu_);
  return findLocked(request_id);
}

EntryPtr Supervisor::findLocked(std::string_view request_id) const {
  for (const auto& e : entries_) {
    if (e->def.request.request_id == request_id) return e;
  }
  return nullptr;
}

EntryPtr Supervisor::add(Definition def) {
  std::lock_guard lock(mu_);
  EntryPtr e = findLocked(def.request.request_id);
  if (e) {
    e->def = std::move(def);
  } else {
    e = std::make_shared<Entry>();
    e->def = std::move(def);
    entries_.push_back(e);
  }
  try {
    saveLocked();
  } catch (...) {
    logger().error("tunnel_state_save_failed");
  }
  return e;
}

std::exception_ptr Supervisor::update(const EntryPtr& e, const std::function<void(Entry&)>& change) {
  std::lock_guard lock(mu_);
  Record before = e->def.record;
  change(*e);
  if (!before.stop_source.empty()) {
    // The first stop cause stands, also against a relay reply that has another.
    e->def.record.stop_source = before.stop_source;
    e->def.record.stop_reason = before.stop_reason;
    e->def.record.stop_requested_at = before.stop_requested_at;
  }
  try {
    saveLocked();
  } catch (...) {
    logger().error("tunnel_state_save_failed");
    return std::current_exception();
  }
  return nullptr;
}

void Supervisor::log(std::string_view event, const EntryPtr& e) const {
  Record rec = snapshot(e);
  StartRequest req = request(e);
  std::string machine_id = definition(e).machine_id;
  logger().info(event, {{"request_id", req.request_id},
                        {"tunnel_id", rec.id},
                        {"activation_id", rec.activation_id},
                        {"hostname", rec.hostname},
                        {"machine_id", machine_id},
                        {"state", rec.state},
                        {"cleanup_status", rec.cleanup_status},
                        {"management_stale", rec.management_stale},
                        {"stop_source", rec.stop_source},
                        {"stop_reason", rec.stop_reason},
                        {"stop_requested_at", rec.stop_requested_at}});
}

fleetapi::MachineAccess Supervisor::machineAPI(const std::string& role) const {
  if (options_.new_api) return options_.new_api(role);
  return fleetapi::machineAccess(role, fleetapi::DaemonFirst::kWhenHealthy);
}

fleetapi::Client Supervisor::api(const EntryPtr& e) const {
  Definition d = definition(e);
  fleetapi::MachineAccess access = machineAPI(d.request.role);
  if (access.profile.device_id != d.machine_id) {
    throw Error("machine enrollment changed; resolve the old tunnel in the dashboard");
  }
  access.client.timeout = kWorkerRelayTimeout;
  return std::move(access.client);
}

bool Supervisor::active() const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e->worker || e->def.stop_pending) return true;
  }
  return false;
}

std::string Supervisor::stopReason() const {
  {
    std::lock_guard lock(reason_mu_);
    if (fixed_stop_reason_) return *fixed_stop_reason_;
  }
  return supervisorStopReason(options_.cancel_cause ? options_.cancel_cause() : std::string());
}

void Supervisor::fixStopReason() {
  std::string reason = stopReason();
  std::lock_guard lock(reason_mu_);
  fixed_stop_reason_ = std::move(reason);
}

void Supervisor::stopWorkers(std::string_view reason) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    if (!e->worker) continue;
    markSupervisorStopLocked(*e, reason);
    e->worker->cancel();
  }
  try {
    saveLocked();
  } catch (...) {
    // Shutting down: the next supervisor restores from what was saved last.
  }
}

void Supervisor::markSupervisorStopLocked(Entry& e, std::string_view reason) {
  e.def.stop_pending = true;
  // A tunnel ended with its supervisor comes back with the next one's resume.
  e.def.preserve_autostart = e.def.request.autostart;
  setStopCause(e.def.record, kSourceSupervisor, reason);
}

bool Supervisor::waitWorkers(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return workers_cv_.wait_for(lock, d, [this] { return !workerRunsLocked(); });
}

bool Supervisor::workerRunsLocked() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const EntryPtr& e) { return e->worker.has_value(); });
}

void Supervisor::saveLocked() {
  if (closed_) return;
  std::vector<Definition> defs;
  defs.reserve(entries_.size());
  for (const auto& e : entries_) defs.push_back(e->def);
  state::savePrivateJson(joinPath(dir_, kDefinitionsFileName), defs);
}

void runSupervisor(const Context& parent, SupervisorOptions options) {
  Context ctx = parent.child();
  std::string dir = supervisorDir();
  privateDir(dir);
  std::string lock_path = joinPath(dir, kLockFileName);
  ScopedFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock_fd.get() < 0) throw errnoError("open", lock_path);
  try {
    lockFile(lock_fd.get(), lock_path);
  } catch (const std::exception&) {
    throw Error("tunnel supervisor is already running");
  }

  Logger logger = options.logger;
  std::shared_ptr<Supervisor> sup;
  net::ServerLimits limits;
  limits.read_header_timeout = kReadHeaderTimeout;
  limits.idle_timeout = kIdleConnectionTimeout;
  limits.reserved_paths = {"/health"};
  // Requests are only served once sup is set (serving starts after it).
  net::HttpServer server([&sup](net::ServerRequest& req, net::ResponseWriter& w) { sup->handle(req, w); }, limits,
                         logger);
  std::string address = server.listen("127.0.0.1:0");

  Runtime runtime{"http://" + address, randomID(), static_cast<std::int64_t>(::getpid())};
  std::chrono::nanoseconds shutdown_wait = options.shutdown_wait;
  std::chrono::nanoseconds idle_check = options.idle_check;
  bool resume = options.resume;
  sup = std::make_shared<Supervisor>(dir, runtime, ctx, std::move(options));
  sup->loadDefinitions();

  std::string runtime_path = joinPath(dir, kRuntimeFileName);
  state::savePrivateJson(runtime_path, runtime);
  struct RuntimeRemover {
    std::string path;
    ~RuntimeRemover() { ::unlink(path.c_str()); }
  } remove_runtime{runtime_path};

  for (auto& item : sup->restore(resume)) sup->launch(item.entry, item.start);

  Context wake = ctx.child();
  std::atomic<bool> serve_returned = false;
  std::exception_ptr serve_error;
  std::thread serving([&] {
    try {
      server.serve();
    } catch (...) {
      serve_error = std::current_exception();
    }
    serve_returned = true;
    wake.cancel();
  });
  std::thread idle([&] {
    while (sleepFor(ctx, idle_check)) {
      if (!sup->active()) {
        sup->shutdown();
        return;
      }
    }
  });
  logger.info("tunnel_supervisor_started", {{"pid", runtime.pid}});

  wake.wait();

  std::exception_ptr ended_with = serve_returned ? serve_error : nullptr;
  sup->fixStopReason();
  sup->stopWorkers(ended_with ? kReasonHttpServerEnded : sup->stopReason());
  Context limit = Context::background().withTimeout(shutdown_wait);
  try {
    server.shutdown(limit);
  } catch (...) {
    // Shutting down regardless.
  }
  auto left = limit.deadline() ? *limit.deadline() - Context::Clock::now() : std::chrono::nanoseconds(0);
  sup->waitWorkers(std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0)));

  sup->close();
  ::unlink(runtime_path.c_str());
  server.close();
  serving.join();
  lock_fd.close();
  ctx.cancel();
  idle.join();
  if (ended_with) std::rethrow_exception(ended_with);
}

}  // namespace zorv::tunnel
