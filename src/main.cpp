#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "cli/root.h"
#include "core/alloc.h"

int main(int argc, char** argv) {
  zorv::tuneAllocator();
  // Archive and text libraries treat names as UTF-8 only under a UTF-8 locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<std::string> args(argv, argv + argc);
  return zorv::cli::main(args, zorv::cli::IO{std::cin, std::cout, std::cerr});
}
