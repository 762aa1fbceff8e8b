// Routing of a loopback API: exact method and path pairs plus path prefixes,
// matched on the decoded path. By default the path must be in clean form: one
// that is not is redirected, never cleaned silently. A server whose clients
// rely on exact paths and JSON-only replies says so in its options.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/httpserver.h"

namespace zorv::net {

// A request target split into its decoded path and its raw query.
struct TargetParts {
  std::string path;
  std::string raw_query;
  bool has_query = false;
};
// Throws Error "invalid request target <quoted name>: <reason>" for a target
// that is no origin form, a bad percent escape among them.
TargetParts splitTarget(std::string_view target);

// Escapes a decoded path for a request line ("/" and the sub-delimiters kept).
std::string escapePath(std::string_view path);
// Lexical clean form of a URL path (one that starts with "/"): no empty, "."
// or ".." segments, a trailing "/" kept.
std::string cleanUrlPath(std::string_view path);

struct RouterOptions {
  // Match the path as sent: no redirect to the clean form (so "//list" is
  // not "/list"), and a GET route answers GET alone, not HEAD.
  bool exact_paths = false;
  // The router's own replies (malformed target, no route, wrong method) are
  // JSON error objects instead of short plain text.
  bool json_replies = false;
};

class Router {
 public:
  explicit Router(RouterOptions options = {}) : options_(options) {}

  // A handler for one method and path; GET also answers HEAD unless paths
  // are exact.
  void handle(std::string method, std::string path, Handler handler);
  // A handler for every method on one path.
  void handleAnyMethod(std::string path, Handler handler);
  // A handler for every method on every path below prefix (which ends in "/").
  void handlePrefix(std::string prefix, Handler handler);
  // Replace the plain-text replies to a path nobody handles and to a method
  // the path does not take (the Allow header is set before that one runs).
  void setNotFound(Handler handler);
  void setMethodNotAllowed(Handler handler);

  // Serves a request: 400 for a malformed target, 301 to the clean path
  // (unless paths are exact), the matching handler, 405 with Allow, or 404.
  void serve(ServerRequest& req, ResponseWriter& res) const;

 private:
  struct Entry {
    std::map<std::string, Handler> by_method;
    Handler any;
  };
  // plain in plain-text mode, {"error": message} in JSON mode.
  void reply(ResponseWriter& res, int status, std::string_view plain, const std::string& message) const;

  RouterOptions options_;
  std::map<std::string, Entry, std::less<>> exact_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
  Handler not_found_;
  Handler method_not_allowed_;
};

}  // namespace zorv::net
