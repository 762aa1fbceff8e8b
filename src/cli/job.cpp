#include "cli/job.h"

#include <cctype>
#include <ostream>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/daemon_client.h"
#include "cli/output.h"
#include "cli/session.h"
#include "cli/repo_context.h"
#include "cli/unreached.h"
#include "core/text.h"
#include "fleetstate/runtime.h"

namespace zorv::cli {

namespace {

// Sends one job operation and reads its reply until the handler is done.
void runJobOperation(const Context& ctx, const std::string& client, const std::string& type, const Json& payload,
                     const std::string& terminal, const EventHandler& handler) {
  auto res = v12Operation(ctx, client, type, payload, {terminal});
  scanProtocolStream(*res, handler);
}

// The client a job command goes to: --client as typed, else the saved route.
std::string jobClient(const CommandContext& c, const std::string& job_id) {
  const std::string& client = c.flags.getString("client");
  if (!client.empty()) return client;
  return fleetstate::loadJobRoute(job_id).client_id;
}

// JSON mode of inspect, stop and logs: each line as received (a failed
// write is ignored), done at the terminal type or an error.
bool echoUntil(std::ostream& out, const protocol::Envelope& e, const std::string& line, std::string_view terminal) {
  out << line << '\n';
  out.flush();
  out.clear();
  return e.type == terminal || e.type == "error";
}

void addClientFlag(Command& cmd) {
  cmd.flags().addString("client", "", "client name or ID; normally inferred from the saved job route");
}

}  // namespace

void printJobRecord(std::ostream& out, const protocol::JobRecord& r) {
  // A log cut at its cap says so, or its size would pass for the whole output.
  auto logSize = [](std::int64_t bytes, bool truncated) {
    return truncated ? fmt::format("{} (truncated)", bytes) : std::to_string(bytes);
  };
  out << fmt::format(
      "Job: {}\nStatus: {} ({})\nPID: {}\nStarted: {}\nEnded: {}\nExit: {}\nLogs: stdout={} stderr={}\n"
      "Termination verified: {}\n",
      escapeForTerminal(r.id), escapeForTerminal(r.status), escapeForTerminal(r.reason), r.pid,
      localRFC3339(r.started_at), r.ended_at ? localRFC3339(*r.ended_at) : "-",
      r.exit_code ? std::to_string(*r.exit_code) : "-", logSize(r.stdout_bytes, r.stdout_truncated),
      logSize(r.stderr_bytes, r.stderr_truncated), r.termination_verified ? "true" : "false");
  flushOutput(out);
  if (!r.process_tree.empty()) {
    out << "Process tree:\n";
    for (const auto& p : r.process_tree) {
      out << fmt::format("  {} <- {}  {}\n", p.pid, p.ppid, escapeForTerminal(p.command));
    }
  }
  if (!r.error.empty()) out << "Error: " << escapeForTerminal(r.error) << '\n';
  if (!r.remaining_pids.empty()) out << "Remaining PIDs: " << formatIntList(r.remaining_pids) << '\n';
  out.flush();
  out.clear();
}

std::unique_ptr<Command> newV12JobStartCommand() {
  auto cmd = std::make_unique<Command>("start <client> -- <executable> [arguments...]",
                                       "Start a persistent job on a claimed client");
  cmd->setExample(
      "  zorv job start box -- make build     # prints \"Started job_… (PID …)\"\n"
      "  zorv job logs job_… --follow          # until it exits\n"
      "  zorv job start box --timeout 2h -- sh -c './long-test.sh > test.log'\n");
  cmd->setArgs(minimumNArgs(2));
  cmd->flags().addString("cwd", "", "remote working directory");
  cmd->flags().addDuration("timeout", std::chrono::nanoseconds(0), "optional job timeout; 0 disables");
  cmd->setRun([](CommandContext& c) {
    RepoContext context = inferV12RepoContext(c.flags.getString("cwd"));
    protocol::JobStart payload;
    payload.workspace = std::move(context.workspace);
    payload.argv = std::vector<std::string>(c.args.begin() + 1, c.args.end());
    payload.cwd = std::move(context.cwd);
    payload.timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.flags.getDuration("timeout")).count();
    payload.allow_absolute_cwd = isRemoteAbsolutePath(payload.cwd);
    bool json = c.global.json;
    auto handler = [&](const protocol::Envelope& e, const std::string& line) {
      if (json) {
        writeLine(c.out, line);
      }
      if (e.type == "error") throw ReplyError(protocol::errorMessageOf(e));
      if (e.type != "job.record") return false;
      auto record = protocol::decodePayload<protocol::JobRecord>(e);
      fleetstate::saveJobRoute({record.id, e.client_id, Time()});
      if (!json) {
        c.out << fmt::format("Started {} (PID {}) on {} in session {}.\n", escapeForTerminal(record.id), record.pid,
                             escapeForTerminal(e.client_id), escapeForTerminal(e.session_id));
        c.out.flush();
        c.out.clear();
      }
      return true;
    };
    explainUnreached(c.ctx, "job start", c.args[0], ClaimStep::kNamed, [&] {
      runJobOperation(c.ctx, c.args[0], "job.start", toJsonValue(payload), "job.record", handler);
    });
  });
  return cmd;
}

std::unique_ptr<Command> newV12JobRecordCommand(const std::string& name) {
  std::string title = name;
  if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  auto cmd = std::make_unique<Command>(name + " <job-id>", title + " a retained remote job");
  cmd->setArgs(exactArgs(1));
  addClientFlag(*cmd);
  std::string type = name == "stop" ? "job.stop" : "job.inspect";
  cmd->setRun([type](CommandContext& c) {
    const std::string& job_id = c.args[0];
    std::string client = jobClient(c, job_id);
    bool json = c.global.json;
    runJobOperation(c.ctx, client, type, toJsonValue(protocol::JobRequest{job_id}), "job.record",
                    [&](const protocol::Envelope& e, const std::string& line) {
                      if (json) return echoUntil(c.out, e, line, "job.record");
                      if (e.type == "error") throw Error(protocol::errorMessageOf(e));
                      if (e.type != "job.record") return false;
                      printJobRecord(c.out, protocol::decodePayload<protocol::JobRecord>(e));
                      return true;
                    });
  });
  return cmd;
}

std::unique_ptr<Command> newV12JobLogsCommand() {
  auto cmd = std::make_unique<Command>("logs <job-id>", "Read retained stdout and stderr separately");
  cmd->setArgs(exactArgs(1));
  addClientFlag(*cmd);
  cmd->flags().addBool("follow", false, "follow until the job exits").shorthand('f');
  cmd->setRun([](CommandContext& c) {
    const std::string& job_id = c.args[0];
    std::string client = jobClient(c, job_id);
    protocol::JobLogs payload;
    payload.job_id = job_id;
    payload.follow = c.flags.getBool("follow");
    bool json = c.global.json;
    std::string again = std::string(json ? "zorv --json" : "zorv") + " job logs " + job_id;
    if (!c.flags.getString("client").empty()) again += " --client " + c.flags.getString("client");
    if (payload.follow) again += " --follow";
    auto res = v12Operation(c.ctx, client, "job.logs", toJsonValue(payload), {"job.logs_done"});
    scanDaemonStream(c.ctx, *res, again, [&](const protocol::Envelope& e, const std::string& line) {
      if (json) return echoUntil(c.out, e, line, "job.logs_done");
      if (e.type == "error") throw ReplyError(protocol::errorMessageOf(e));
      if (e.type == "job.logs_done") return true;
      if (e.type != "job.log") return false;
      auto chunk = protocol::decodePayload<protocol::JobLog>(e);
      std::ostream& dest = chunk.stream == "stderr" ? c.err : c.out;
      dest.write(chunk.data.data.data(), static_cast<std::streamsize>(chunk.data.data.size()));
      dest.flush();
      dest.clear();  // a failed write does not stop the stream
      return false;
    });
  });
  return cmd;
}

std::unique_ptr<Command> newV12JobCommand() {
  auto group = std::make_unique<Command>("job", "Manage persistent claimed-session jobs");
  group->add(newV12JobStartCommand());
  group->add(newV12JobRecordCommand("inspect"));
  group->add(newV12JobRecordCommand("stop"));
  group->add(newV12JobLogsCommand());
  group->add(newJobCleanupReportCommand());
  return group;
}

}  // namespace zorv::cli
