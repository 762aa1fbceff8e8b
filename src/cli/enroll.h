// Enrollment commands of the `parent` and `client` groups: `parent enroll`,
// `client enroll` and `parent approve`.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "cli/command.h"

namespace zorv::cli {

// Starts a browser on an address; throws when it cannot be started.
using BrowserOpenFunc = std::function<void(const std::string& url)>;

// `enroll` for a role ("parent" or "client"). opener empty: fleetapi::OpenBrowser.
std::unique_ptr<Command> newV12EnrollCommand(const std::string& role, BrowserOpenFunc opener = {});

// `parent approve [code]`.
std::unique_ptr<Command> newV12ParentApproveCommand();

// The browser step of enroll: a hint on err with --no-browser, otherwise the
// opener, whose failure is only reported on err. Never fails.
void enrollmentBrowser(std::ostream& err, const std::string& url, bool no_browser, const BrowserOpenFunc& opener);

}  // namespace zorv::cli
