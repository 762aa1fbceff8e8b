#include "fleetstate/repos.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "core/unicode.h"
#include "fleetstate/profile.h"
#include "fleetstate/state.h"
#include "state/state.h"

namespace zorv::fleetstate {

void to_json(Json& j, const RepoInclude& v) {
  j = Json::object();
  put(j, "source_path", v.source_path);
  put(j, "destination", v.destination);
  put(j, "created_at", v.created_at);
}

void from_json(const Json& j, RepoInclude& v) {
  JsonReader(j, "RepoInclude")
      .get("source_path", v.source_path)
      .get("destination", v.destination)
      .get("created_at", v.created_at);
}

void to_json(Json& j, const Repo& v) {
  j = Json::object();
  put(j, "id", v.id);
  put(j, "name", v.name);
  put(j, "slug", v.slug);
  put(j, "path", v.path);
  putOmitempty(j, "includes", v.includes);
  putOmitempty(j, "excludes", v.excludes);
  put(j, "created_at", v.created_at);
  putOmitempty(j, "removed_at", v.removed_at);
}

void from_json(const Json& j, Repo& v) {
  JsonReader(j, "Repo")
      .get("id", v.id)
      .get("name", v.name)
      .get("slug", v.slug)
      .get("path", v.path)
      .get("includes", v.includes)
      .get("excludes", v.excludes)
      .get("created_at", v.created_at)
      .get("removed_at", v.removed_at);
}

void to_json(Json& j, const RepoFile& v) {
  j = Json::object();
  put(j, "version", v.version);
  put(j, "repos", v.repos);
}

void from_json(const Json& j, RepoFile& v) { JsonReader(j, "repoFile").get("version", v.version).get("repos", v.repos); }

bool samePath(std::string_view a, std::string_view b) { return cleanPath(a) == cleanPath(b); }

namespace {

// The sibling file whose advisory lock serialises changes across processes.
constexpr std::string_view kRepoRegistryLockSuffix = ".lock";

// An advisory lock (flock) on the registry's lock file while it lives: a
// change reads the file again under it and writes it before letting go, so
// processes changing the registry at once (`sync` registers implicitly)
// never lose each other's changes. Throws PathError.
class RegistryLock {
 public:
  explicit RegistryLock(const std::string& registry) {
    std::string path = registry + std::string(kRepoRegistryLockSuffix);
    state::currentFileOps().mkdirAll(dirName(path), state::kPrivateDirMode);
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, state::kPrivateFileMode));
    if (!fd_) throw errnoError("open", path);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      throw errnoError("lock", path);
    }
  }

 private:
  UniqueFd fd_;  // closing the descriptor releases the lock
};

// The registry file's content; an empty registry when there is no file.
RepoFile readRepoFile(const std::string& path) {
  // Every remote command reads the registry; where there is none, a
  // thrown "no such file" would cost more than this check.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return {};
  std::string text;
  try {
    text = readFile(path);
  } catch (...) {
    if (isNotExist(std::current_exception())) return {};
    throw;
  }
  RepoFile data;
  try {
    fromJsonValue(parseJson(text), data, "repoFile");
  } catch (...) {
    throw wrap("decode v12 repository registry", std::current_exception());
  }
  if (data.version != kRepoRegistryVersion) {
    throw Error("unsupported repository registry version " + std::to_string(data.version));
  }
  return data;
}

}  // namespace

std::unique_ptr<RepoStore> openRepos() {
  std::string path = joinPath(machineDir(kRoleParent), kRepoRegistryFileName);
  return std::make_unique<RepoStore>(path, readRepoFile(path));
}


size_t RepoStore::findLocked(std::string_view ref) const {
  for (size_t i = 0; i < data_.repos.size(); ++i) {
    const Repo& r = data_.repos[i];
    if (r.id == ref || equalFold(r.name, ref)) return i;
  }
  throw Error("repository " + quote(ref) + " was not found");
}

void RepoStore::saveLocked(RepoFile before) {
  try {
    state::savePrivateJson(path_, data_);
  } catch (...) {
    data_ = std::move(before);
    throw;
  }
}

RepoStore::AddResult RepoStore::add(const std::string& path, const std::string& name) {
  std::string canonical = state::canonicalPath(path);
  std::string repo_name = trimSpace(name).empty() ? baseName(canonical) : name;
  std::string slug = fleetstate::slug(repo_name);
  std::lock_guard lock(mu_);
  RegistryLock file_lock(path_);
  data_ = readRepoFile(path_);
  for (Repo& r : data_.repos) {
    if (!samePath(r.path, canonical)) continue;
    if (!r.removed_at) return {r, false};
    RepoFile before = data_;
    r.removed_at.reset();
    Repo copy = r;
    saveLocked(std::move(before));
    return {copy, true};
  }
  Repo repo;
  repo.id = randomId(kRepoIDBytes);
  repo.name = repo_name;
  repo.slug = slug;
  repo.path = canonical;
  repo.created_at = Time::now();
  RepoFile before = data_;
  data_.repos.push_back(repo);
  saveLocked(std::move(before));
  return {repo, true};
}

Repo RepoStore::remove(std::string_view ref) {
  std::lock_guard lock(mu_);
  RegistryLock file_lock(path_);
  data_ = readRepoFile(path_);
  size_t i = findLocked(ref);
  if (!data_.repos[i].removed_at) {
    RepoFile before = data_;
    data_.repos[i].removed_at = Time::now();
    saveLocked(std::move(before));
  }
  return data_.repos[i];
}

Repo RepoStore::get(std::string_view ref, bool include_removed) {
  std::lock_guard lock(mu_);
  const Repo& r = data_.repos[findLocked(ref)];
  if (r.removed_at && !include_removed) throw Error("repository " + quote(r.name) + " is removed");
  return r;
}

Repo RepoStore::byPath(const std::string& path) {
  std::string canonical = state::canonicalPath(path);
  std::lock_guard lock(mu_);
  for (const Repo& r : data_.repos) {
    if (!r.removed_at && samePath(r.path, canonical)) return r;
  }
  throw Error("repository " + quote(canonical) + " is not registered");
}

bool RepoStore::hasActive() {
  std::lock_guard lock(mu_);
  return std::any_of(data_.repos.begin(), data_.repos.end(), [](const Repo& r) { return !r.removed_at; });
}

std::vector<Repo> RepoStore::list(bool include_removed) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, Repo>> keyed;
  for (const Repo& r : data_.repos) {
    if (r.removed_at && !include_removed) continue;
    keyed.emplace_back(lowerSimple(r.name), r);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Repo> out;
  out.reserve(keyed.size());
  for (auto& [k, r] : keyed) out.push_back(std::move(r));
  return out;
}

Repo RepoStore::addInclude(std::string_view ref, RepoInclude include) {
  std::lock_guard lock(mu_);
  RegistryLock file_lock(path_);
  data_ = readRepoFile(path_);
  size_t i = findLocked(ref);
  Repo& r = data_.repos[i];
  if (r.removed_at) throw Error("repository " + quote(r.name) + " is removed");
  for (const RepoInclude& existing : r.includes) {
    if (!equalFold(existing.destination, include.destination)) continue;
    if (samePath(existing.source_path, include.source_path)) return r;
    throw Error("include destination " + quote(include.destination) + " is already used");
  }
  if (include.created_at.isZero()) include.created_at = Time::now();
  RepoFile before = data_;
  data_.repos[i].includes.push_back(std::move(include));
  saveLocked(std::move(before));
  return data_.repos[i];
}

Repo RepoStore::removeInclude(std::string_view ref, std::string_view destination) {
  std::lock_guard lock(mu_);
  RegistryLock file_lock(path_);
  data_ = readRepoFile(path_);
  size_t i = findLocked(ref);
  auto& includes = data_.repos[i].includes;
  auto it = std::find_if(includes.begin(), includes.end(),
                         [&](const RepoInclude& inc) { return equalFold(inc.destination, destination); });
  if (it == includes.end()) throw Error("include destination " + quote(destination) + " was not found");
  auto index = it - includes.begin();
  RepoFile before = data_;
  includes.erase(includes.begin() + index);
  saveLocked(std::move(before));
  return data_.repos[i];
}

}  // namespace zorv::fleetstate
