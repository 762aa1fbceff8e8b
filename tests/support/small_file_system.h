// A small ext4 file system of the test's own, loop-mounted from an image in
// dir, that the test fills to its last block. Mounting it needs root, loop
// devices and mkfs.ext4; mounted() says whether it is there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/fd.h"
#include "core/process.h"

namespace zorv::testing {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir) : image_(dir + "/disk.img"), root_(dir + "/disk") {
    std::filesystem::create_directories(root_);
    UniqueFd image(::open(image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    mounted_ = image && ::ftruncate(image.get(), kSize) == 0 &&
               run({"mkfs.ext4", "-q", "-F", "-m", "0", image_}) && run({"mount", "-o", "loop", image_, root_});
  }
  ~SmallFileSystem() {
    if (mounted_ && !run({"umount", root_})) run({"umount", "-l", root_});
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& root() const { return root_; }
  // Writes a file of its own until not a byte more fits.
  void fill() {
    UniqueFd fd(::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const std::string bytes(1 << 20, 'x');
    for (size_t chunk = bytes.size(); chunk > 0; chunk /= 2) {
      while (::write(fd.get(), bytes.data(), chunk) > 0) {
      }
    }
  }
  void drain() { std::filesystem::remove(filler()); }

 private:
  static constexpr off_t kSize = 8 << 20;
  static bool run(std::vector<std::string> argv) {
    try {
      RunOptions options;
      options.argv = std::move(argv);
      return runProcess(Context::background(), options).succeeded();
    } catch (...) {
      return false;
    }
  }
  std::string filler() const { return root_ + "/filler"; }

  std::string image_, root_;
  bool mounted_ = false;
};

}  // namespace zorv::testing
