// The parent's repository registry, fleet-v12/parent/repos.json: local Git
// working trees that may be synchronised to clients, each with explicit
// includes. Removal is soft; a removed repository keeps its identity and
// comes back when its path is registered again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace zorv::fleetstate {

inline constexpr int kRepoRegistryVersion = 12;
inline constexpr std::string_view kRepoRegistryFileName = "repos.json";
inline constexpr size_t kRepoIDBytes = 16;

struct RepoInclude {
  std::string source_path;
  std::string destination;
  Time created_at;
  bool operator==(const RepoInclude&) const = default;
};

struct Repo {
  std::string id;
  std::string name;
  std::string slug;
  std::string path;
  std::vector<RepoInclude> includes;
  std::vector<std::string> excludes;
  Time created_at;
  std::optional<Time> removed_at;
  bool operator==(const Repo&) const = default;
};

struct RepoFile {
  int64_t version = kRepoRegistryVersion;
  std::vector<Repo> repos;
};

void to_json(Json& j, const RepoInclude& v);
void from_json(const Json& j, RepoInclude& v);
void to_json(Json& j, const Repo& v);
void from_json(const Json& j, Repo& v);
void to_json(Json& j, const RepoFile& v);
void from_json(const Json& j, RepoFile& v);

// Two paths name the same location when their lexically cleaned forms are
// equal byte for byte.
bool samePath(std::string_view a, std::string_view b);

// One opened registry: the whole file in memory, rewritten atomically after
// every change. Every operation holds the store's lock, file write included.
// A change whose write fails is undone in memory too. Returned records are
// copies.
class RepoStore {
 public:
  explicit RepoStore(std::string path, RepoFile data = {}) : path_(std::move(path)), data_(std::move(data)) {}

  struct AddResult {
    Repo repo;
    // True when this call created the record or re-activated a removed one.
    bool changed = false;
  };
  // Registers the working tree at path (canonicalised); an empty or blank
  // name means the path's last element. Throws the canonicalisation, random
  // source or writer failure.
  AddResult add(const std::string& path, const std::string& name);
  // Marks the repository removed (keeps an earlier removal time). Throws
  // "repository <quoted name> was not found" or the writer's failure.
  Repo remove(std::string_view ref);
  // Throws "repository <quoted name> was not found", or "repository <quoted name> is removed"
  // unless include_removed.
  Repo get(std::string_view ref, bool include_removed);
  // The active record of path (canonicalised). Throws the canonicalisation
  // failure or "repository <quoted name> is not registered".
  Repo byPath(const std::string& path);
  // Sorted by lower-cased name, byte by byte.
  std::vector<Repo> list(bool include_removed);
  // Whether some record is not removed.
  bool hasActive();
  // Throws "repository <quoted name> was not found", "repository <quoted name> is removed",
  // "include destination <quoted name> is already used" or the writer's failure.
  Repo addInclude(std::string_view ref, RepoInclude include);
  // Throws "repository <quoted name> was not found", "include destination <quoted name> was not
  // found" or the writer's failure.
  Repo removeInclude(std::string_view ref, std::string_view destination);

  const std::string& path() const { return path_; }

 private:
  // Index of the record whose id equals ref or whose name equals it under
  // simple case folding. Throws "repository <quoted name> was not found".
  size_t findLocked(std::string_view ref) const;
  // Writes data_ to path_; on failure restores `before` and rethrows.
  void saveLocked(RepoFile before);

  std::mutex mu_;
  std::string path_;
  RepoFile data_;
};

// Opens the registry (an empty one when the file does not exist; nothing is
// created). Throws the machine-directory or read failure unchanged, "decode
// v12 repository registry: <cause>" or "unsupported repository registry version
// %d".
std::unique_ptr<RepoStore> openRepos();

}  // namespace zorv::fleetstate
