#include "agent/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/duration.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/scope.h"
#include "core/text.h"
#include "state/state.h"

namespace zorv::agent {

namespace fs = std::filesystem;

// --- capped logs -------------------------------------------------------------

std::unique_ptr<CappedLog> CappedLog::open(const std::string& path, std::int64_t limit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw errnoError("open", path);
  return std::unique_ptr<CappedLog>(new CappedLog(fd, limit));
}

CappedLog::~CappedLog() = default;

size_t CappedLog::write(std::string_view data) {
  std::lock_guard lock(mu_);
  std::int64_t room = limit_ - written_;
  if (room <= 0) {
    truncated_ = true;
    return data.size();
  }
  std::string_view kept = data;
  if (static_cast<std::int64_t>(data.size()) > room) {
    truncated_ = true;
    kept = data.substr(0, static_cast<size_t>(room));
  }
  while (!kept.empty() && fd_) {
    ssize_t n = ::write(fd_.get(), kept.data(), kept.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError("write", "job log");
    }
    written_ += n;
    kept.remove_prefix(static_cast<size_t>(n));
  }
  return data.size();
}

std::pair<std::int64_t, bool> CappedLog::stats() const {
  std::lock_guard lock(mu_);
  return {written_, truncated_};
}

void CappedLog::close() {
  std::lock_guard lock(mu_);
  fd_.reset();
}

// --- manager -----------------------------------------------------------------

struct JobManager::ActiveJob {
  std::shared_ptr<remoteexec::Process> process;
  Context ctx;  // cancelling it stops the job
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::shared_ptr<CappedLog> stdout_log, stderr_log;
  std::mutex tree_mu;
  std::map<int, remoteexec::ProcessInfo> tree;

  // Lists the tree now and records what it finds; returns the listing.
  std::vector<remoteexec::ProcessInfo> observeTree() {
    auto listing = process ? process->inspectTree() : std::vector<remoteexec::ProcessInfo>{};
    recordTree(listing);
    return listing;
  }
  void recordTree(const std::vector<remoteexec::ProcessInfo>& listing) {
    std::lock_guard lock(tree_mu);
    for (const auto& p : listing) {
      auto it = tree.find(p.pid);
      // A recorded start that no longer matches means the pid now names
      // another process: keep the first one.
      if (it != tree.end() && it->second.start_ticks != 0 &&
          (p.start_ticks != it->second.start_ticks || p.boot_id != it->second.boot_id)) {
        continue;
      }
      tree[p.pid] = p;
    }
  }
  std::vector<remoteexec::ProcessInfo> remoteTree() {
    std::lock_guard lock(tree_mu);
    std::vector<remoteexec::ProcessInfo> out;
    for (auto& [pid, p] : tree) out.push_back(p);
    return out;
  }
  void markDone() {
    {
      std::lock_guard lock(done_mu);
      done = true;
    }
    done_cv.notify_all();
  }
  // Waits for done unless caller_ctx ends first; returns whether done.
  bool waitDone(const Context& caller_ctx) {
    auto wake = caller_ctx.onCancel([this] {
      std::lock_guard lock(done_mu);
      done_cv.notify_all();
    });
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done || caller_ctx.done(); });
    return done;
  }
};

namespace {

enum class CommandLines { kKeep, kDrop };

std::vector<protocol::ProcessInfo> toProtocol(const std::vector<remoteexec::ProcessInfo>& tree,
                                              CommandLines command_lines) {
  std::vector<protocol::ProcessInfo> out;
  out.reserve(tree.size());
  for (const auto& p : tree) {
    protocol::ProcessInfo q;
    q.pid = p.pid;
    q.ppid = p.ppid;
    if (command_lines == CommandLines::kKeep) q.command = p.command;
    q.creation_time = p.creation_time;
    q.start_ticks = p.start_ticks;
    q.boot_id = p.boot_id;
    out.push_back(std::move(q));
  }
  return out;
}

// The processes a record names, for re-checking or ending them: its tree
// (with starts), then its pid and remaining pids not already listed. A
// process that started before the record's leader is not the command's,
// whatever took it for one (an ssh master or a tmux server that held its
// output): it is left out, so it is never signalled nor waited for.
std::vector<remoteexec::ProcessInfo> recordedTree(const protocol::JobRecord& record) {
  auto local = [](const protocol::ProcessInfo& p) {
    return remoteexec::ProcessInfo{static_cast<int>(p.pid), static_cast<int>(p.ppid), "", p.creation_time,
                                   p.start_ticks, p.boot_id};
  };
  std::optional<remoteexec::ProcessInfo> leader;
  for (const auto& p : record.process_tree) {
    if (p.pid == record.pid) leader = local(p);
  }
  std::vector<remoteexec::ProcessInfo> list;
  std::set<std::int64_t> seen;  // listed, or left out as older than the leader
  for (const auto& p : record.process_tree) {
    seen.insert(p.pid);
    auto q = local(p);
    if (leader && remoteexec::startedBefore(q, *leader)) continue;
    list.push_back(std::move(q));
  }
  auto add = [&](std::int64_t pid) {
    if (pid > 0 && seen.insert(pid).second) {
      list.push_back(remoteexec::ProcessInfo{static_cast<int>(pid), 0, "", 0, 0, ""});
    }
  };
  add(record.pid);
  for (auto pid : record.remaining_pids) add(pid);
  return list;
}

// Adds what a cleanup found of the record's processes that it does not
// name yet, each with its start: a later check proves them by it.
void addFound(protocol::JobRecord& record, const std::vector<remoteexec::ProcessInfo>& found) {
  for (const auto& p : found) {
    bool named = std::any_of(record.process_tree.begin(), record.process_tree.end(), [&](const auto& q) {
      return q.pid == p.pid && q.start_ticks == p.start_ticks && q.boot_id == p.boot_id;
    });
    if (named) continue;
    auto more = toProtocol({p}, CommandLines::kDrop);
    record.process_tree.push_back(std::move(more.front()));
  }
  std::sort(record.process_tree.begin(), record.process_tree.end(),
            [](const auto& a, const auto& b) { return a.pid < b.pid; });
}

}  // namespace

std::string leftoverAdvice(const std::vector<Leftover>& left) {
  std::vector<std::int64_t> killable, of_commands;
  std::map<std::string, std::vector<std::int64_t>> of_jobs;
  for (const auto& l : left) {
    if (l.pid <= 0) continue;
    killable.push_back(l.pid);
    if (l.job_id.empty()) {
      of_commands.push_back(l.pid);
    } else {
      of_jobs[l.job_id].push_back(l.pid);
    }
  }
  if (killable.empty()) return "inspect the client's processes and its log";
  std::vector<std::string> whose;
  if (!of_commands.empty()) whose.push_back(fmt::format("{}: left by a command", fmt::join(of_commands, " ")));
  for (const auto& [id, pids] : of_jobs) whose.push_back(fmt::format("{}: of job {}", fmt::join(pids, " "), id));
  // A process in a frozen cgroup takes even SIGKILL only once thawed, and
  // the cleanup's own signals have not ended it.
  return fmt::format(
      "({}); end them on the client: resume any that is stopped or frozen first (kill -CONT {}, or thaw its "
      "cgroup), then kill -KILL {}; the next cleanup then verifies",
      fmt::join(whose, "; "), fmt::join(killable, " "), fmt::join(killable, " "));
}

std::string randomJobID() { return "job_" + base64urlEncode(randomBytes(12)); }

JobManager::JobManager(std::string dir, std::shared_ptr<CommandSlots> slots, Logger logger)
    : logger_(std::move(logger)), dir_(std::move(dir)), slots_(std::move(slots)) {
  // Reading its own children lists first spares a walk of every process.
  adopted = [] {
    return remoteexec::mayHaveAdopted() ? remoteexec::adoptedProcesses() : std::vector<remoteexec::ProcessInfo>{};
  };
  endTrees = [](const std::vector<remoteexec::RecordedTree>& trees, const remoteexec::ExtraProcesses& extra) {
    return remoteexec::endRecordedTrees(trees, extra);
  };
}

JobManager::~JobManager() { close(); }

std::shared_ptr<JobManager> JobManager::newJobManagerAt(const std::string& dir, std::shared_ptr<CommandSlots> slots,
                                                         Logger logger) {
  std::shared_ptr<JobManager> m(new JobManager(dir, std::move(slots), std::move(logger)));
  m->load();
  return m;
}

void JobManager::save(const protocol::JobRecord& record) const {
  state::savePrivateJson(joinPath(joinPath(dir_, record.id), "record.json"), record);
}

void JobManager::load() {
  std::error_code ec;
  if (!fs::exists(dir_, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw wrap("read retained job records", std::make_exception_ptr(PathError("open", dir_, ec)));
    }
    return;
  }
  loadClaims();
  std::vector<std::string> names;
  fs::directory_iterator it(dir_, ec);
  if (ec) throw wrap("read retained job records", std::make_exception_ptr(PathError("open", dir_, ec)));
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> leftovers;
  for (const auto& name : names) {
    protocol::JobRecord record;
    try {
      record = decodeJson<protocol::JobRecord>(readFile(joinPath(joinPath(dir_, name), "record.json")),
                                                "JobRecord");
    } catch (...) {
      continue;  // an unreadable or foreign entry is not a job
    }
    if (record.id.empty()) continue;
    if (record.status == "running") {
      record.status = "crashed";
      record.ended_at = Time::now();
      record.exit_code = -1;
      record.reason = "child-agent-restarted";
      record.error = "child agent exited while the job was running";
      // Saved at the start, the record knows nothing of the output the logs
      // took since; it states what they hold.
      for (auto [log, bytes] : {std::pair{"stdout.log", &record.stdout_bytes}, {"stderr.log", &record.stderr_bytes}}) {
        std::error_code size_ec;
        auto size = fs::file_size(joinPath(joinPath(dir_, name), log), size_ec);
        if (!size_ec) *bytes = static_cast<std::int64_t>(size);
      }
      leftovers.push_back(record.id);
    }
    records_[record.id] = std::move(record);
  }
  endLeftovers(leftovers);
}

// What the earlier run left of its jobs is ended here, as nothing else will:
// it keeps the client quarantined until gone. Only processes proven to be
// the recorded ones are signalled, and those that carry both the job's own
// mark and its claim's and started since its leader did; never the rest of
// a claim that may still hold (its end ends that), nor a process that
// carries the job's id without its claim's mark, which anyone can set. A
// record that names no claim proves nothing beyond its tree. All trees
// together, so a restart with many leftovers takes one grace period rather
// than one per job.
void JobManager::endLeftovers(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::vector<std::string> checked;
  std::vector<remoteexec::RecordedTree> trees;
  for (const auto& id : ids) {
    const auto& record = records_[id];
    auto list = recordedTree(record);
    if (list.empty()) continue;  // nothing to check: stays unverified
    remoteexec::RecordedTree tree{static_cast<int>(record.pid), list};
    auto leader = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.pid == record.pid; });
    if (leader != list.end() && leader->start_ticks != 0 && !record.session_id.empty()) {
      tree.extra = [mark = remoteexec::Mark{remoteexec::kJobMarkVariable, id, leader->start_ticks, leader->boot_id,
                                            remoteexec::sessionMark(record.session_id)}] {
        return remoteexec::markedProcesses({mark});
      };
    }
    checked.push_back(id);
    trees.push_back(std::move(tree));
  }
  auto ended = remoteexec::endRecordedTrees(trees);
  for (size_t i = 0; i < checked.size(); ++i) {
    auto& record = records_[checked[i]];
    const auto& check = ended.trees[i];
    record.termination_verified = check.verified;
    record.remaining_pids.assign(check.remaining.begin(), check.remaining.end());
    addFound(record, check.left);
    if (!check.verified) {
      std::vector<Leftover> left;
      for (auto pid : record.remaining_pids) left.push_back({pid, record.id});
      logger_.warn("processes of a job of an earlier run could not be ended",
                   {{"job_id", record.id},
                    {"remaining_pids", formatIntList(record.remaining_pids)},
                    {"next_step", leftoverAdvice(left)}});
    }
  }
  for (const auto& id : ids) {
    try {
      save(records_[id]);
    } catch (...) {
    }
  }
}

protocol::JobRecord JobManager::start(const std::string& root, const protocol::JobStart& request) {
  if (!request.argv || request.argv->empty() || request.argv->front().empty()) {
    throw Error("job command is required");
  }
  if (!slots_->tryAcquire()) {
    throw errorf("maximum of {} concurrent commands reached", slots_->capacity());
  }
  ScopeExit release_slot([&] { slots_->release(); });

  {
    std::shared_lock lock(mu_);
    if (closed_ || paused_) throw Error("job manager is reconnecting");
  }
  std::string id = randomJobID();
  std::string job_dir = joinPath(dir_, id);
  std::error_code ec;
  fs::create_directories(job_dir, ec);
  if (ec) throw wrap("create job state", std::make_exception_ptr(PathError("mkdir", job_dir, ec)));
  ::chmod(dir_.c_str(), 0700);
  ::chmod(job_dir.c_str(), 0700);

  auto job = std::make_shared<ActiveJob>();
  std::int64_t limit;
  {
    std::shared_lock lock(mu_);
    limit = log_limit_;
  }
  job->stdout_log = CappedLog::open(joinPath(job_dir, "stdout.log"), limit);
  job->stderr_log = CappedLog::open(joinPath(job_dir, "stderr.log"), limit);

  remoteexec::Options opts;
  opts.argv = *request.argv;
  opts.workspace = root;
  opts.cwd = request.cwd;
  opts.allow_absolute_cwd = request.allow_absolute_cwd;
  // Its own mark besides its claim's: a restart that ends the job ends
  // what it started, and not the rest of the claim.
  opts.env = remoteexec::jobMark(request.session_id, id);
  try {
    // The runner's task may still deliver output after the job has ended
    // (a process that survives its stop): the callback owns the logs.
    job->process = remoteexec::start(opts, [out_log = job->stdout_log, err_log = job->stderr_log](
                                               std::string_view stream, std::string chunk) {
      try {
        (stream == "stderr" ? err_log : out_log)->write(chunk);
      } catch (...) {
        // a lost chunk must not stop the job
      }
    });
  } catch (...) {
    job->stdout_log->close();
    job->stderr_log->close();
    throw;
  }

  protocol::JobRecord record;
  record.id = id;
  record.session_id = request.session_id;
  record.workspace = request.workspace;
  record.argv = *request.argv;
  record.cwd = request.cwd;
  record.pid = job->process->pid();
  record.process_tree = toProtocol(job->observeTree(), CommandLines::kKeep);
  record.status = "running";
  record.started_at = Time::now();

  try {
    save(record);
  } catch (...) {
    auto err = std::current_exception();
    job->ctx.cancel();
    tasks_.go([job, job_dir](const Context& ctx) {
      job->process->wait(ctx.withoutCancel(), std::chrono::nanoseconds(0));
      job->stdout_log->close();
      job->stderr_log->close();
      std::error_code rm;
      fs::remove_all(job_dir, rm);
    });
    std::rethrow_exception(err);
  }
  {
    std::unique_lock lock(mu_);
    records_[id] = record;
    active_[id] = job;
  }
  release_slot.dismiss();  // the waiter gives it back
  logger_.info("remote job started", {{"job_id", id},
                                      {"workspace_id", request.workspace.id},
                                      {"workspace_name", request.workspace.name},
                                      {"pid", record.pid},
                                      {"cwd", request.cwd},
                                      {"timeout_ms", request.timeout_ms},
                                      {"argv_count", request.argv->size()}});
  tasks_.go([this, request, job](const Context&) { wait(job->ctx, request, job); });
  return record;
}

void JobManager::wait(Context job_ctx, protocol::JobStart request, std::shared_ptr<ActiveJob> job) {
  Context observer = Context().child();
  std::thread watcher([job, observer] {
    while (sleepFor(observer, kTreeObservePeriod)) job->observeTree();
  });
  auto limit = request.timeout_ms > 0 ? saturatingMillis(request.timeout_ms) : std::chrono::nanoseconds(0);
  remoteexec::Result result = job->process->wait(job_ctx, limit);
  // A look in progress may hang on a process stuck in the kernel: the job's
  // end does not wait for it, only this task does, after the end is known.
  observer.cancel();
  ScopeExit join_watcher([&] { watcher.join(); });
  // The runner found what the job left running, or what its stop recorded,
  // while the job's group id was still its own.
  job->recordTree(result.process_tree);

  protocol::JobRecord record;
  {
    auto [live, found] = inspectByPID(job->process->pid());
    if (found) {
      record = live;
    } else {
      std::shared_lock lock(mu_);
      for (auto& [id, j] : active_) {
        if (j == job) record = records_[id];
      }
    }
  }
  record.ended_at = Time::now();
  record.exit_code = result.exit_code;
  record.cancelled = result.cancelled;
  record.timed_out = result.timed_out;
  auto tree = job->remoteTree();
  record.process_tree = toProtocol(tree, CommandLines::kKeep);
  auto check = remoteexec::verifyProcessTreeTerminated(tree);
  record.termination_verified = check.verified;
  record.remaining_pids.assign(check.remaining.begin(), check.remaining.end());
  if (result.cancelled && !result.termination_verified) {
    record.termination_verified = false;
    record.remaining_pids.assign(result.remaining_pids.begin(), result.remaining_pids.end());
  }
  std::tie(record.stdout_bytes, record.stdout_truncated) = job->stdout_log->stats();
  std::tie(record.stderr_bytes, record.stderr_truncated) = job->stderr_log->stats();
  if (result.timed_out) {
    record.status = "timed_out";
    record.reason = "timeout";
  } else if (result.cancelled) {
    record.status = "cancelled";
    record.reason = "cancelled";
  } else if (!result.err) {
    record.status = "exited";
    record.reason = "exit";
  } else {
    record.status = "crashed";
    record.reason = "crash";
  }
  if (result.err) record.error = messageOf(result.err);
  job->stdout_log->close();
  job->stderr_log->close();
  {
    std::unique_lock lock(mu_);
    records_[record.id] = record;
    active_.erase(record.id);
  }
  try {
    save(record);
  } catch (...) {
  }
  retainAdopted(record.session_id);
  slots_->release();
  job->markDone();
  Notify notify;
  {
    std::shared_lock lock(notify_mu_);
    notify = notify_;
  }
  if (notify) notify(record, Recovered::kNo);
  logger_.info("remote job finished", {{"job_id", record.id},
                                       {"workspace_id", record.workspace.id},
                                       {"workspace_name", record.workspace.name},
                                       {"pid", record.pid},
                                       {"status", record.status},
                                       {"reason", record.reason},
                                       {"exit_code", record.exit_code.value_or(0)},
                                       {"timed_out", record.timed_out},
                                       {"cancelled", record.cancelled},
                                       {"termination_verified", record.termination_verified},
                                       {"remaining_pids", formatIntList(record.remaining_pids)},
                                       {"stdout_bytes", record.stdout_bytes},
                                       {"stderr_bytes", record.stderr_bytes},
                                       {"error", record.error}});
}

protocol::JobRecord JobManager::liveView(const protocol::JobRecord& stored, ActiveJob& job) const {
  protocol::JobRecord r = stored;
  std::tie(r.stdout_bytes, r.stdout_truncated) = job.stdout_log->stats();
  std::tie(r.stderr_bytes, r.stderr_truncated) = job.stderr_log->stats();
  // What a caller was shown is part of the job's tree: a process seen here
  // and orphaned before the next periodic look is still checked at the end.
  r.process_tree = toProtocol(job.observeTree(), CommandLines::kKeep);
  return r;
}

std::pair<protocol::JobRecord, bool> JobManager::inspectByPID(int pid) const {
  std::shared_ptr<ActiveJob> job;
  protocol::JobRecord stored;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, j] : active_) {
      auto it = records_.find(id);
      if (j->process && j->process->pid() == pid && it != records_.end()) {
        job = j;
        stored = it->second;
        break;
      }
    }
  }
  // The live view reads /proc, which a stuck process can block: never
  // under the lock every job query takes.
  if (!job) return {protocol::JobRecord{}, false};
  return {liveView(stored, *job), true};
}

protocol::JobRecord JobManager::inspect(const std::string& id) const {
  std::shared_ptr<ActiveJob> job;
  protocol::JobRecord stored;
  {
    std::shared_lock lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) throw errorf("job {} was not found", quote(id));
    stored = it->second;
    auto a = active_.find(id);
    if (a != active_.end()) job = a->second;
  }
  if (!job || !job->process) return stored;
  auto [live, found] = inspectByPID(job->process->pid());
  return found ? live : stored;
}

protocol::JobRecord JobManager::stop(const Context& ctx, const std::string& id) {
  std::shared_ptr<ActiveJob> job;
  {
    std::shared_lock lock(mu_);
    if (!records_.count(id)) throw errorf("job {} was not found", quote(id));
    auto a = active_.find(id);
    if (a != active_.end()) job = a->second;
  }
  if (!job) return inspect(id);
  logger_.info("remote job cancellation requested", {{"job_id", id}, {"pid", job->process->pid()}});
  job->ctx.cancel();
  if (!job->waitDone(ctx)) ctx.throwIfDone();
  return inspect(id);
}

std::vector<protocol::JobSummary> JobManager::summaries() const {
  std::shared_lock lock(mu_);
  std::vector<protocol::JobSummary> out;
  for (const auto& [id, r] : records_) out.push_back(protocol::JobSummary{r.id, r.status, r.workspace});
  return out;  // std::map keeps byte order
}

std::function<void()> JobManager::subscribe(Notify notify) {
  {
    std::unique_lock lock(notify_mu_);
    notify_ = notify;
  }
  std::vector<protocol::JobRecord> finished;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, r] : records_) {
      if (r.status != "running") finished.push_back(r);
    }
  }
  for (const auto& r : finished) notify(r, Recovered::kYes);
  return [this] {
    std::unique_lock lock(notify_mu_);
    notify_ = nullptr;
  };
}

void JobManager::close() {
  std::vector<std::shared_ptr<ActiveJob>> jobs;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (auto& [id, job] : active_) {
      job->ctx.cancel();
      jobs.push_back(job);
    }
  }
  for (auto& job : jobs) job->waitDone(Context());
}

void JobManager::setLogLimit(std::int64_t limit) {
  std::unique_lock lock(mu_);
  log_limit_ = limit;
}

void JobManager::resume() {
  std::unique_lock lock(mu_);
  if (!closed_) paused_ = false;
}

bool JobManager::paused() const {
  std::shared_lock lock(mu_);
  return paused_;
}

std::pair<std::string, std::exception_ptr> JobManager::retainCommandCleanup(const CommandCleanupEvidence& evidence) {
  std::string id;
  try {
    id = randomJobID();
  } catch (...) {
    return {"", std::current_exception()};
  }
  Time now = Time::now();
  protocol::JobRecord record;
  record.id = id;
  record.status = "cancelled";
  record.reason = "command-cleanup";
  record.cancelled = true;
  record.timed_out = evidence.timed_out;
  record.started_at = now - evidence.duration;
  record.ended_at = now;
  record.process_tree = toProtocol(evidence.process_tree, CommandLines::kDrop);
  record.pid = evidence.pid;
  record.remaining_pids.assign(evidence.remaining_pids.begin(), evidence.remaining_pids.end());
  record.termination_verified = false;
  std::unique_lock lock(mu_);
  records_[id] = record;
  try {
    save(record);
  } catch (...) {
    return {id, std::current_exception()};
  }
  return {id, nullptr};
}

void JobManager::retainAdopted(const std::string& session_id) { retainFound(adopted(), session_id); }

void JobManager::watchAdopted(const Context& ctx) {
  std::optional<std::vector<remoteexec::ProcessInfo>> written;
  while (sleepFor(ctx, kAdoptedWatchPeriod)) {
    // What an adopted process starts is found through it while it lives,
    // and once it is gone it was adopted in turn.
    auto now = remoteexec::adoptedChildren();
    if (now && now == written) continue;
    retainAdopted("");
    written = now;
  }
}

void JobManager::retainFound(const std::vector<remoteexec::ProcessInfo>& now, const std::string& session_id) {
  if (now.empty()) return;
  std::lock_guard retaining(adopted_mu_);
  protocol::JobRecord record;
  {
    std::shared_lock lock(mu_);
    auto it = records_.find(adopted_id_);
    if (it != records_.end() && !it->second.termination_verified) record = it->second;
  }
  // What the record holds that is still the process it recorded stays.
  std::vector<remoteexec::ProcessInfo> kept;
  for (const auto& p : recordedTree(record)) {
    if (!remoteexec::verifyProcessTreeTerminated({p}).verified) kept.push_back(p);
  }
  bool added = false;
  for (const auto& p : now) {
    bool held = std::any_of(kept.begin(), kept.end(), [&](const remoteexec::ProcessInfo& k) {
      return k.pid == p.pid && k.start_ticks == p.start_ticks && k.boot_id == p.boot_id;
    });
    if (held || p.pid <= 1) continue;
    kept.push_back(p);
    added = true;
  }
  if (!added) return;
  if (record.id.empty()) {
    try {
      record.id = randomJobID();
    } catch (...) {
      logger_.error("adopted processes could not be retained", {{"error", std::current_exception()}});
      return;
    }
    record.session_id = session_id;
    record.status = "cancelled";
    record.reason = "command-cleanup";
    record.cancelled = true;
    record.started_at = Time::now();
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  record.ended_at = Time::now();
  record.process_tree = toProtocol(kept, CommandLines::kDrop);
  record.termination_verified = false;
  {
    std::unique_lock lock(mu_);
    records_[record.id] = record;
  }
  adopted_id_ = record.id;
  try {
    save(record);
  } catch (...) {
    logger_.error("adopted processes could not be retained",
                  {{"job_id", record.id}, {"error", std::current_exception()}});
  }
}

JobManager::CleanupOutcome JobManager::cleanupSession() {
  CleanupOutcome out;
  std::vector<std::shared_ptr<ActiveJob>> jobs;
  {
    std::unique_lock lock(mu_);
    paused_ = true;
    for (auto& [id, job] : active_) {
      job->ctx.cancel();
      jobs.push_back(job);
    }
  }
  out.cancelled = static_cast<int>(jobs.size());
  for (auto& job : jobs) job->waitDone(Context());
  // On disk before anything is signalled: an agent that dies during the
  // cleanup leaves the next run all it knew.
  retainAdopted("");

  // With every command and job ended, what they left running is ended now:
  // the processes of unverified records that are still the ones recorded
  // (same pid and start), with their descendants, what the agent adopted
  // from them, and what carries the mark of a noted claim, also what no
  // record names (a process that left their groups and let go of their
  // output). What the ending found is the verdict.
  struct Unverified {
    std::string id;
    std::vector<remoteexec::ProcessInfo> list;
  };
  std::vector<Unverified> unverified;
  std::vector<remoteexec::RecordedTree> trees;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, record] : records_) {
      if (record.termination_verified) continue;
      unverified.push_back({id, recordedTree(record)});
      trees.push_back({static_cast<int>(record.pid), unverified.back().list});
    }
  }
  std::vector<remoteexec::Mark> marks;
  {
    std::lock_guard lock(claims_mu_);
    marks = claims_;
  }
  // No lock is held from here on while /proc is read or processes are ended.
  auto ended = endTrees(trees, [this, &marks] {
    auto found = adopted();
    auto marked = remoteexec::markedProcesses(marks);
    found.insert(found.end(), marked.begin(), marked.end());
    return found;
  });

  std::set<std::int64_t> remaining;
  // Whose each remaining process is: the job whose record names it, else
  // the job whose mark it carries, else a command's.
  std::map<std::int64_t, std::string> owners;
  auto own = [&](std::int64_t pid, const std::string& job_id) {
    auto [it, added] = owners.emplace(pid, job_id);
    if (!added && it->second.empty()) it->second = job_id;
  };
  auto markedJob = [this](std::int64_t pid) -> std::string {
    if (pid <= 0) return "";
    std::string id = remoteexec::jobMarkOf(static_cast<int>(pid));
    std::shared_lock lock(mu_);
    auto it = records_.find(id);
    return it != records_.end() && it->second.reason != "command-cleanup" ? id : "";
  };
  for (size_t i = 0; i < unverified.size(); ++i) {
    const auto& u = unverified[i];
    const auto& check = ended.trees.at(i);
    // A record with nothing to check stays unverified.
    bool verified = check.verified && !u.list.empty();
    protocol::JobRecord record;
    {
      std::unique_lock lock(mu_);
      auto& stored = records_[u.id];
      stored.cleanup_checked_at = Time::now();
      stored.termination_verified = verified;
      stored.remaining_pids.assign(check.remaining.begin(), check.remaining.end());
      addFound(stored, check.left);
      record = stored;
    }
    try {
      save(record);
    } catch (...) {
      verified = false;
      logger_.error("retained job cleanup result could not be saved", {{"job_id", u.id}});
    }
    remaining.insert(record.remaining_pids.begin(), record.remaining_pids.end());
    for (auto pid : record.remaining_pids) own(pid, record.reason != "command-cleanup" ? u.id : markedJob(pid));
    if (!verified) out.verified = false;
    logger_.info("retained job cleanup rechecked", {{"job_id", u.id},
                                                    {"session_id", record.session_id},
                                                    {"status", record.status},
                                                    {"termination_verified", verified},
                                                    {"remaining_pids", formatIntList(record.remaining_pids)}});
  }
  if (!ended.extra.verified) {
    out.verified = false;
    remaining.insert(ended.extra.remaining.begin(), ended.extra.remaining.end());
    for (auto pid : ended.extra.remaining) own(pid, markedJob(pid));
    // Kept with their starts, once the records are judged, so that a later
    // cleanup checks them by those.
    retainFound(ended.extra.left, "");
    logger_.warn("processes left by ended commands are still running",
                 {{"remaining_pids", formatIntList(ended.extra.remaining)}});
  }
  out.remaining.assign(remaining.begin(), remaining.end());
  for (const auto& [pid, job_id] : owners) out.left.push_back({pid, job_id});
  return out;
}

void JobManager::noteClaim(const std::string& session_id) {
  if (session_id.empty()) return;
  std::lock_guard lock(claims_mu_);
  for (const auto& m : claims_) {
    if (m.value == session_id) return;  // the earliest start stays
  }
  claims_.push_back(remoteexec::claimMarkNow(session_id));
  try {
    saveClaimsLocked();
  } catch (...) {
    logger_.error("claim start could not be retained", {{"session_id", session_id}, {"error", std::current_exception()}});
  }
}

void JobManager::forgetClaims() {
  std::lock_guard lock(claims_mu_);
  if (claims_.empty()) return;
  claims_.clear();
  try {
    saveClaimsLocked();
  } catch (...) {
    logger_.error("claim starts could not be forgotten", {{"error", std::current_exception()}});
  }
}

void JobManager::saveClaimsLocked() const {
  Json list = Json::array();
  for (const auto& m : claims_) {
    Json one = Json::object();
    one["session_id"] = m.value;
    one["boot_id"] = m.boot_id;
    one["since_ticks"] = m.since_ticks;
    list.push_back(std::move(one));
  }
  state::atomicJSON(joinPath(dir_, kClaimsFileName), [&] { return list; }, state::kPrivateFileMode);
}

// The claims noted by an earlier run; those of another boot name nothing
// that runs now. An unreadable file notes nothing.
void JobManager::loadClaims() {
  std::lock_guard lock(claims_mu_);
  try {
    Json list = parseJson(readFile(joinPath(dir_, kClaimsFileName)));
    for (const auto& one : list) {
      remoteexec::Mark m{remoteexec::kSessionMarkVariable, one.at("session_id").get<std::string>(),
                         one.at("since_ticks").get<std::uint64_t>(), one.at("boot_id").get<std::string>()};
      if (!m.value.empty() && m.boot_id == remoteexec::bootId()) claims_.push_back(std::move(m));
    }
  } catch (...) {
  }
}

bool JobManager::allVerified(const std::vector<std::string>& ids) const {
  std::shared_lock lock(mu_);
  for (const auto& id : ids) {
    auto it = records_.find(id);
    if (it == records_.end() || !it->second.termination_verified) return false;
  }
  return true;
}

void JobManager::streamLogs(const Context& ctx, const std::string& id, bool follow,
                            const std::function<void(const protocol::JobLog&)>& emit) const {
  inspect(id);
  std::int64_t offsets[2] = {0, 0};
  const char* streams[2] = {"stdout", "stderr"};
  auto pass = [&] {
    for (int s = 0; s < 2; ++s) {
      std::string path = joinPath(joinPath(dir_, id), std::string(streams[s]) + ".log");
      UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!owned) {
        if (errno == ENOENT) continue;
        throw errnoError("open", path);
      }
      int fd = owned.get();
      if (::lseek(fd, offsets[s], SEEK_SET) < 0) throw errnoError("seek", path);
      std::string buf(kJobLogReadChunk, '\0');
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          throw errnoError("read", path);
        }
        if (n == 0) break;
        protocol::JobLog chunk;
        chunk.job_id = id;
        chunk.stream = streams[s];
        chunk.offset = offsets[s];
        chunk.data.data.assign(buf.data(), static_cast<size_t>(n));
        emit(chunk);
        offsets[s] += n;
      }
    }
  };
  for (;;) {
    pass();
    auto record = inspect(id);
    if (!follow) return;
    if (record.status != "running") {
      pass();
      return;
    }
    if (!sleepFor(ctx, kJobLogFollowPeriod)) ctx.throwIfDone();
  }
}

}  // namespace zorv::agent
