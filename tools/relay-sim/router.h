// The stand-in relay's REST routing: a table of method + path patterns
// ("/v12/artifacts/{id}"), each with its authentication rule and handler.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace zorv::relaysim {

struct Request {
  std::string method;
  std::string path;  // without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // SHA-256 (hex) of a PUT body, taken while it arrived; empty otherwise.
  std::string body_sha256;
  std::map<std::string, std::string> params;  // {name} segments of the pattern
  std::string caller_id;                      // the machine the bearer credential belongs to
  Context ctx;                                // ends when the server stops

  // The body as JSON; throws HttpError 400 when it is not.
  Json json() const;
  std::string header(const std::string& lower_name) const;
  // The body's SHA-256 (hex): the one taken on arrival, else computed now.
  std::string bodySha256() const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;

  static Response json(int status, const Json& body);
  static Response error(int status, const std::string& message);
  static Response empty(int status);
};

// Room for chunk-sized bodies, given back once a body is done with: the next
// chunk then fills warm pages rather than faulting in fresh ones. take
// returns an empty string, with room when some was given back.
std::string takeBodyRoom();
void giveBodyRoom(std::string&& body);

// A handler's refusal with its status; turned into {"error": message}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int http_status, const std::string& message) : std::runtime_error(message), status(http_status) {}
  int status;
};

enum class Auth { kNone, kMachine };

class Router {
 public:
  using Handler = std::function<Response(Request&)>;
  // Returns the machine id for a bearer credential, or nullopt.
  using Authenticator = std::function<std::optional<std::string>(const std::string& credential)>;
  // Runs before every handler; a returned response is sent instead (faults).
  using Filter = std::function<std::optional<Response>(const std::string& pattern, Request&)>;

  explicit Router(Authenticator auth) : auth_(std::move(auth)) {}

  void add(const std::string& method, const std::string& pattern, Auth auth, Handler handler);
  void addFilter(Filter f) { filters_.push_back(std::move(f)); }

  // Finds the route, checks the credential and runs the handler. Unknown
  // paths get 404, known paths with another method 405, a missing or unknown
  // credential 401; handler exceptions become 4xx/500 with {"error"}.
  Response handle(Request& req) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Auth auth;
    Handler handler;
  };
  static bool match(const Route& r, const std::vector<std::string>& segments, std::map<std::string, std::string>& params);

  Authenticator auth_;
  std::vector<Route> routes_;
  std::vector<Filter> filters_;
};

// Splits "/a/b/c" into {"a","b","c"}, percent-decoding each segment.
// Throws HttpError 400 when path is no valid URL path.
std::vector<std::string> splitPath(const std::string& path);
// Parses "a=1&b=x%20y" (the first of a repeated key stands). Throws
// HttpError 400 when query is no valid URL query.
std::map<std::string, std::string> parseQuery(const std::string& query);

}  // namespace zorv::relaysim
