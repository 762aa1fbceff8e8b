#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "cli/root.h"
#include "core/alloc.h"

namespace {

// Opens the null device on each of descriptors 0, 1 and 2 that the caller
// closed: the first files this program opens would take their place, and
// reading standard input would read them.
void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself, the lower ones being open.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != -1 && opened != fd) ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardDescriptors();
  zorv::tuneAllocator();
  // Archive and text libraries treat names as UTF-8 only under a UTF-8 locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<std::string> args(argv, argv + argc);
  return zorv::cli::main(args, zorv::cli::IO{std::cin, std::cout, std::cerr});
}
