#include "updater/relay.h"

namespace zorv::updater {

protocol::UpdateStatus request(const Context& ctx, const fleetapi::Client& client, const std::string& machine_id,
                               const std::string& version, bool reinstall) {
  Json body = Json::object();
  body["machine_id"] = machine_id;
  body["version"] = version;
  body["reinstall"] = reinstall;
  protocol::UpdateStatus status;
  client.json(ctx, "POST", "/v12/machines/update", &body, fleetapi::into(status));
  return status;
}

}  // namespace zorv::updater
