// Device-code enrollment at the stand-in relay: start, poll, approval by an
// enrolled parent (or automatically, for demos), and the acknowledgement
// after which the code is spent.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/relay-sim/caller.h"
#include "core/time.h"
#include "tools/relay-sim/router.h"

namespace zorv::relaysim {

inline constexpr auto kEnrollmentLifetime = std::chrono::minutes(10);
inline constexpr int kEnrollmentIntervalSeconds = 1;

// A machine to add to the relay's registry once its enrollment is approved.
struct EnrollingMachine {
  std::string fleet_id;  // the approving parent's fleet; empty: the relay's own
  std::string role;
  std::string name;
  std::string os;
  std::string arch;
  std::vector<std::string> tags;
};
struct EnrolledMachine {
  std::string fleet_id;
  std::string id;
  std::string credential;
  std::string name;
};
using RegisterMachineFunc = std::function<EnrolledMachine(const EnrollingMachine&)>;

class EnrollmentStore {
 public:
  // base_url makes the verification address; auto_approve holds the roles
  // approved as soon as their enrollment starts.
  EnrollmentStore(std::string base_url, RegisterMachineFunc register_machine, CallerLookup who,
                  std::set<std::string> auto_approve = {})
      : base_url_(std::move(base_url)), register_(std::move(register_machine)), who_(std::move(who)),
        auto_approve_(std::move(auto_approve)) {}

  // POST /v12/enrollment/start and /poll (no credential), /approve (a
  // parent's), /ack (the new machine's); POST /admin/enrollment
  // {"auto_approve":["parent",...]} switches automatic approval; GET
  // /admin/enrollment lists every enrollment (codes, approval, acknowledgement).
  // GET /enroll?code= is the approval page that enrollment opens, in place of
  // the relay's signed-in one: its form POSTs the code back to /enroll, which
  // approves the machine into the relay's own fleet, unless the POST names
  // another Origin than base_url.
  void registerRoutes(Router& router);

 private:
  struct Pending {
    std::string device_code;
    std::string user_code;
    EnrollingMachine machine;
    Time expires_at;
    bool approved = false;
    bool acknowledged = false;
    EnrolledMachine result;
  };

  Response start(Request& req);
  Response poll(Request& req);
  Response approve(Request& req);
  Response ack(Request& req);
  Response approvalPage(Request& req);
  Response approveFromPage(Request& req);
  // The pending enrollment with this user code, or null.
  Pending* findByUserCode(const std::string& code);
  void approveLocked(Pending& p, const std::string& fleet_id);

  std::string base_url_;
  RegisterMachineFunc register_;
  CallerLookup who_;
  std::mutex mu_;
  std::set<std::string> auto_approve_;
  std::map<std::string, Pending> by_device_code_;
};

}  // namespace zorv::relaysim
