// The folders an apply makes beside a workspace (staging and transaction
// backup), known as live while this process uses them, so that the cleanup
// of what a killed process left behind never takes a folder in use.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/fd.h"

namespace zorv::snapshot {

// A folder dir/prefix + six random letters or digits, mode 0700, live from
// its creation until the object goes; removed with its content then, unless
// kept.
class LiveFolder {
 public:
  // Throws PathError "mkdtemp <dir/prefixXXXXXX>: <reason>" or "lstat ...".
  LiveFolder(const std::string& dir, std::string_view prefix);
  ~LiveFolder();
  LiveFolder(const LiveFolder&) = delete;
  LiveFolder& operator=(const LiveFolder&) = delete;

  const std::string& path() const { return dir_->path(); }
  // The folder stays when the object goes (no longer live).
  void keep() noexcept { dir_->keep(); }

 private:
  std::optional<TempDirectory> dir_;
  std::pair<dev_t, ino_t> id_{};
};

// Whether name is prefix followed by six letters or digits, as LiveFolder
// names its folders.
bool isWorkFolderName(std::string_view name, std::string_view prefix);

// Whether the folder at path, examined without following a final link, is
// a live folder of this process. A folder that was made live before this
// call could see it is always found live.
bool isLiveFolder(const std::string& path);

}  // namespace zorv::snapshot
