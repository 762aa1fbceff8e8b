#include "cli/enroll.h"

#include <fmt/format.h>

#include <istream>

#include "agent/device_name.h"
#include "cli/daemon_client.h"
#include "cli/output.h"
#include "cli/root.h"
#include "core/text.h"
#include "fleetapi/client.h"
#include "fleetapi/enrollment.h"

namespace zorv::cli {

void enrollmentBrowser(std::ostream& err, const std::string& url, bool no_browser, const BrowserOpenFunc& opener) {
  if (no_browser) {
    err << "On an enrolled, trusted parent, run `zorv parent approve` and enter this machine's code. Enrollment "
           "waits for approval.\n";
    err.flush();
    return;
  }
  try {
    opener(url);
  } catch (const std::exception& e) {
    err << "Open the enrollment URL manually, or use `zorv parent approve` on a trusted parent: " << e.what() << "\n";
    err.flush();
  }
}

std::unique_ptr<Command> newV12EnrollCommand(const std::string& role, BrowserOpenFunc opener) {
  if (!opener) opener = [](const std::string& url) { fleetapi::openBrowser(url); };
  auto cmd = std::make_unique<Command>("enroll",
                                       "Enroll this " + role + " with trusted-parent code approval or the dashboard");
  cmd->setArgs(noArgs());
  cmd->flags().addString("url", std::string(kDefaultServiceURL), "ZORV fleet URL");
  cmd->flags().addString("name", "", "machine name; defaults to this computer hostname");
  cmd->flags().addStringSlice("tag", {}, "machine scheduling tag (repeatable)");
  cmd->flags().addBool("no-browser", false,
                        "show the code without opening a browser; approve it on a trusted parent with zorv parent "
                        "approve");
  cmd->setCatchesSignals();
  cmd->setRun([role, opener](CommandContext& c) {
    std::string name = c.flags.getString("name");
    if (trimSpace(name).empty()) name = agent::defaultDeviceName();
    const bool json = c.global.json;
    const bool no_browser = c.flags.getBool("no-browser");

    auto show = [&](const fleetapi::EnrollmentStart& s) {
      if (json) {
        Json event = Json::object();
        event["expires_at"] = s.expires_at.rfc3339();
        event["name"] = name;
        event["role"] = role;
        event["type"] = "enrollment.pending";
        event["user_code"] = s.user_code;
        event["verification_uri"] = s.verification_uri;
        writeJSONValue(c.out, event);
      } else {
        c.out << fmt::format("Approve {} {} with code {}\n{}\n", role, name, escapeForTerminal(s.user_code),
                             escapeForTerminal(s.verification_uri));
        c.out.flush();
        c.out.clear();  // a failed write of the hint is not a failure of enrollment
      }
      enrollmentBrowser(c.err, s.verification_uri, no_browser, opener);
    };

    fleetstate::MachineProfile profile =
        fleetapi::enroll(c.ctx, role, name, c.flags.getString("url"), c.flags.getStrings("tag"), show);

    if (json) {
      Json event = Json::object();
      event["profile"] = toJsonValue(profile);
      event["type"] = "enrollment.completed";
      writeJSONValue(c.out, event);
      return;
    }
    std::string title = role;
    if (!title.empty()) title[0] = static_cast<char>(title[0] - 'a' + 'A');
    c.out << fmt::format("{} {} enrolled as {}\n", title, escapeForTerminal(profile.name),
                         escapeForTerminal(profile.device_id));
    c.out << (role == "parent" ? "Run `zorv parent run`, or start the menu-bar app `zorv-parent-app`, which runs it.\n"
                               : "Run `zorv client run` and keep it running; nothing starts it at login.\n");
    c.out.flush();
    c.out.clear();
  });
  return cmd;
}

std::unique_ptr<Command> newV12ParentApproveCommand() {
  auto cmd = std::make_unique<Command>("approve [code]", "Approve a pending machine enrollment using this enrolled parent");
  cmd->setLong(
      "Approve a pending parent or client enrollment with the short code. Omit the argument to enter it without "
      "shell history.");
  cmd->setArgs(maximumNArgs(1));
  cmd->setRun([](CommandContext& c) {
    std::string code;
    if (!c.args.empty()) {
      code = c.args[0];
    } else {
      c.err << "Enrollment code: ";
      c.err.flush();
      std::string line;
      std::getline(c.in, line);
      if (c.in.bad()) throw Error("read enrollment code: input/output error");
      code = std::string(trimSpace(line));
    }
    if (code.empty()) throw Error("enrollment code is required");

    fleetapi::MachineAccess api = v12ParentAPI();
    fleetapi::EnrollmentApproval approval = api.client.approveEnrollment(c.ctx, code);
    if (c.global.json) {
      Json out = Json::object();
      out["approved_by_parent_id"] = api.profile.device_id;
      out["name"] = approval.name;
      out["role"] = approval.role;
      out["status"] = approval.status;
      writeJSONValue(c.out, out);
      return;
    }
    // The name is the one the enrolling machine chose.
    c.out << fmt::format("Approved {} enrollment for {} as parent {}.\n", escapeForTerminal(approval.role),
                         escapeForTerminal(approval.name), api.profile.device_id);
    c.out.flush();
    c.out.clear();
  });
  return cmd;
}

}  // namespace zorv::cli
