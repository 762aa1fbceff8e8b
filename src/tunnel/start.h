// "/start" and "/attach": a start request creates an entry (or answers with
// the live one of the same tunnel), launches its worker and waits for the
// relay's tunnel identifier; a foreground tunnel is then followed by its
// terminal over a WebSocket and lives only as long as that attachment.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "net/httpserver.h"
#include "tunnel/entry_relay.h"
#include "tunnel/entry_store.h"
#include "tunnel/records.h"
#include "tunnel/settings.h"
#include "tunnel/workers.h"

namespace zorv::tunnel {

class StartEndpoints {
 public:
  // supervisor_url is where the supervisor's own API listens; supervisor is
  // its context; attachment deadlines run as tasks of tasks.
  StartEndpoints(EntryStore& store, Workers& workers, const EntryRelay& relay, std::string supervisor_url,
                 const StartTimings& timings, Context supervisor, TaskGroup& tasks);

  void serveStart(net::ServerRequest& req, net::ResponseWriter& w);
  void serveAttach(net::ServerRequest& req, net::ResponseWriter& w);

  // Stops a new foreground entry that no attachment claimed within the
  // deadline; returns at once when the supervisor ends first.
  void attachmentDeadline(const EntryPtr& e);

 private:
  // Decides "/start" against the table (under the lock): a live match, a
  // taken request identifier or port, or nothing (null).
  struct StartDecision;
  std::optional<StartDecision> decideStartLocked(const EntryTable& table, const StartRequest& r,
                                                 const std::string& machine_id) const;

  EntryStore& store_;
  Workers& workers_;
  const EntryRelay& relay_;
  const std::string supervisor_url_;
  const StartTimings& timings_;
  const Context supervisor_;
  TaskGroup& tasks_;
};

}  // namespace zorv::tunnel
