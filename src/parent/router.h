// Routing of the control API: exact method and path pairs plus path
// prefixes, matched on the decoded path in clean form. A path that is not in
// clean form is redirected, never cleaned silently.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/httpserver.h"

namespace zorv::parent {

// Splits a request target into its decoded path and raw query. Throws Error
// "invalid URL escape <quoted name>" for a bad percent escape.
struct TargetParts {
  std::string path;
  std::string raw_query;
  bool has_query = false;
};
TargetParts splitTarget(std::string_view target);

// Percent-decodes a path. Throws Error "invalid URL escape <quoted name>".
std::string unescapePath(std::string_view escaped);
// Escapes a decoded path for a request line ("/" and the sub-delimiters kept).
std::string escapePath(std::string_view path);
// Lexical clean form: one leading "/", no empty, "." or ".." segments, a
// trailing "/" kept.
std::string cleanPath(std::string_view path);

class Router {
 public:
  // A handler for one method and path; GET also answers HEAD.
  void handle(std::string method, std::string path, net::Handler handler);
  // A handler for every method on every path below prefix (which ends in "/").
  void handlePrefix(std::string prefix, net::Handler handler);

  // Serves a request: 400 for a malformed target, 301 to the clean path,
  // the matching handler, 405 with Allow, or 404.
  void serve(net::ServerRequest& req, net::ResponseWriter& res) const;

 private:
  struct Entry {
    std::map<std::string, net::Handler> by_method;
  };
  std::map<std::string, Entry, std::less<>> exact_;
  std::vector<std::pair<std::string, net::Handler>> prefixes_;
};

// Writes a short plain-text reply.
void writePlain(net::ResponseWriter& res, int status, std::string_view text);

}  // namespace zorv::parent
