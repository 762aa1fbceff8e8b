// A blocking HTTP client for tests (libcurl), keeping the reply's status,
// headers and body as they came.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"

namespace zorv::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // curl's failure, if any

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (to_lower_ascii(k) == to_lower_ascii(name)) return v;
    }
    return "";
  }
  bool has_header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (to_lower_ascii(k) == to_lower_ascii(name)) return true;
    }
    return false;
  }
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  long timeout_ms = 60000;
  // Called with each piece of the body; return false to hang up.
  std::function<bool(const std::string&)> on_data;
  // SO_RCVBUF of the socket when above 0: a caller that stops reading then
  // holds up the server's writes soon.
  int receive_buffer = 0;
};

inline HttpReply httpDo(const HttpCall& call) {
  HttpReply reply;
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& line : call.headers) list = curl_slist_append(list, line.c_str());
  list = curl_slist_append(list, "Expect:");
  struct State {
    HttpReply* reply;
    const HttpCall* call;
  } st{&reply, &call};
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  if (call.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* ud) -> size_t {
    auto* st = static_cast<State*>(ud);
    std::string line(d, s * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      st->reply->headers.clear();
      st->reply->status = std::atoi(line.substr(line.find(' ') + 1, 3).c_str());
    } else if (auto c = line.find(':'); c != std::string::npos) {
      st->reply->headers.emplace_back(line.substr(0, c), std::string(trim_space(line.substr(c + 1))));
    }
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* ud) -> size_t {
    auto* st = static_cast<State*>(ud);
    std::string piece(d, s * n);
    st->reply->body += piece;
    if (st->call->on_data && !st->call->on_data(piece)) return 0;
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  if (call.receive_buffer > 0) {
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, +[](void* ud, curl_socket_t fd, curlsocktype) -> int {
      int size = *static_cast<const int*>(ud);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      return CURL_SOCKOPT_OK;
    });
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, const_cast<int*>(&call.receive_buffer));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return reply;
}

}  // namespace zorv::testing
