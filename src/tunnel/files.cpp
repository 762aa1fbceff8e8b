#include "tunnel/files.h"

#include <sys/stat.h>

#include <filesystem>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/fs.h"
#include "core/path.h"
#include "state/state.h"

namespace zorv::tunnel {

std::string supervisorDir() { return joinPath(state::configDir(), kDirName); }

void privateDir(const std::string& path) {
  state::currentFileOps().mkdirAll(path, state::kPrivateDirMode);
  if (::chmod(path.c_str(), state::kPrivateDirMode) != 0) throw errnoError("chmod", path);
}

bool isSupervisorURL(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme() != "http" || u.has_userinfo() || u.host_type() != boost::urls::host_type::ipv4 ||
      u.encoded_host() != "127.0.0.1" || !u.has_port() || !u.encoded_path().empty() || u.has_query() ||
      u.has_fragment()) {
    return false;
  }
  std::string_view port = u.port();
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

Runtime loadRuntime() {
  std::string text = readFile(joinPath(supervisorDir(), kRuntimeFileName));
  auto rt = decodeJson<Runtime>(text, "tunnel runtime");
  if (!isSupervisorURL(rt.url) || rt.token.empty()) throw Error("invalid tunnel supervisor runtime");
  return rt;
}

}  // namespace zorv::tunnel
