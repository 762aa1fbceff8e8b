#include "tunnel/supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/error.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/scope.h"
#include "core/text.h"
#include "state/state.h"
#include "tunnel/files.h"

namespace zorv::tunnel {

Supervisor::Supervisor(std::string dir, Runtime runtime, Context ctx, SupervisorOptions options)
    : runtime_(std::move(runtime)),
      ctx_(std::move(ctx)),
      options_(std::move(options)),
      store_(std::move(dir), options_.logger, options_.cancel_cause),
      relay_(store_, options_.new_api),
      cleanup_(store_, relay_, options_.timings, ctx_, tasks_.context()),
      run_(store_, relay_, options_, tasks_, cleanup_),
      workers_(store_, run_, options_.run_entry, ctx_, tasks_),
      starts_(store_, workers_, relay_, runtime_.url, options_.start_timings, ctx_, tasks_),
      api_(store_, workers_, starts_, runtime_.token, options_.install_poll, [this] { shutdown(); }) {}

Supervisor::~Supervisor() {
  shutdown();
  tasks_.cancel();
  tasks_.wait();
}

void applyTestTimings(SupervisorOptions& options) {
  const char* raw = std::getenv(kTestTimingsEnv);
  if (!raw || !*raw) return;
  try {
    parseDurationSettings(raw, {{"provisioning", &options.timings.provisioning_poll},
                                {"monitor", &options.timings.monitor_interval},
                                {"heartbeat", &options.timings.heartbeat_interval},
                                {"attachment", &options.start_timings.attachment_interval}});
  } catch (const std::exception&) {
    throw Error("invalid tunnel test timings " + quote(raw));
  }
}

void runSupervisor(const Context& parent, SupervisorOptions options) {
  Context ctx = parent.child();
  std::string dir = supervisorDir();
  privateDir(dir);
  std::string lock_path = joinPath(dir, kLockFileName);
  UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_fd) throw errnoError("open", lock_path);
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
  net::HttpServer server([&sup](net::ServerRequest& req, net::ResponseWriter& w) { sup->api().handle(req, w); }, limits,
                         logger);
  std::string address = server.listen("127.0.0.1:0");

  Runtime runtime{"http://" + address, randomID(), static_cast<std::int64_t>(::getpid())};
  std::chrono::nanoseconds shutdown_wait = options.shutdown_wait;
  std::chrono::nanoseconds idle_check = options.idle_check;
  bool resume = options.resume;
  sup = std::make_shared<Supervisor>(dir, runtime, ctx, std::move(options));
  sup->store().load();

  std::string runtime_path = joinPath(dir, kRuntimeFileName);
  state::savePrivateJson(runtime_path, runtime);
  ScopeExit remove_runtime([&] { ::unlink(runtime_path.c_str()); });

  for (auto& item : sup->store().restore(resume)) sup->workers().launch(item.entry, item.start);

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
      if (!sup->workers().active()) {
        sup->shutdown();
        return;
      }
    }
  });
  logger.info("tunnel_supervisor_started", {{"pid", runtime.pid}});

  wake.wait();

  std::exception_ptr ended_with = serve_returned ? serve_error : nullptr;
  sup->store().fixStopReason();
  sup->workers().stopAll(ended_with ? kReasonHttpServerEnded : sup->store().stopReason());
  Context limit = Context::background().withTimeout(shutdown_wait);
  try {
    server.shutdown(limit);
  } catch (...) {
    // Shutting down regardless.
  }
  auto left = limit.deadline() ? *limit.deadline() - Context::Clock::now() : std::chrono::nanoseconds(0);
  sup->workers().wait(std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0)));

  sup->store().close();
  ::unlink(runtime_path.c_str());
  server.close();
  serving.join();
  lock_fd.reset();
  ctx.cancel();
  idle.join();
  if (ended_with) std::rethrow_exception(ended_with);
}

}  // namespace zorv::tunnel
