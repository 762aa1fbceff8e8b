#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <iostream>
#include <streambuf>
#include <system_error>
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

// Standard input read straight from descriptor 0, so that a read that fails
// marks the stream bad rather than passing for the end of the input.
class StandardInputBuffer : public std::streambuf {
 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::read(0, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    // The stream reading through this buffer turns the throw into badbit.
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read standard input");
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  char buf_[64 * 1024];
};

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardDescriptors();
  zorv::tuneAllocator();
  // Archive and text libraries treat names as UTF-8 only under a UTF-8 locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<std::string> args(argv, argv + argc);
  static StandardInputBuffer in_buffer;
  std::istream in(&in_buffer);
  in.tie(&std::cout);  // a prompt is out before its answer is read
  return zorv::cli::main(args, zorv::cli::IO{in, std::cout, std::cerr});
}
