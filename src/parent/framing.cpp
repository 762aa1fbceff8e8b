#include "parent/framing.h"

#include <set>

#include "protocol/envelope.h"

namespace zorv::parent {

void stream(net::ServerRequest& req, net::ResponseWriter& res, EventQueue& events, const std::vector<std::string>& terminal,
            const std::function<void()>& cancel) {
  res.setHeader("Content-Type", "application/x-ndjson");
  res.writeHeader(200);
  res.flush();
  std::set<std::string, std::less<>> ends(terminal.begin(), terminal.end());
  for (;;) {
    protocol::Envelope e;
    switch (events.pop(req.context(), e)) {
      case EventQueue::Next::kCanceled:
        cancel();
        return;
      case EventQueue::Next::kClosed:
        return;
      case EventQueue::Next::kEvent:
        break;
    }
    res.write(protocol::encodeEnvelope(e) + "\n");
    if (ends.count(e.type) || e.type == "error") return;
  }
}

}  // namespace zorv::parent
