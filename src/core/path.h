// Lexical path helpers on '/'-separated paths: they touch no file system,
// except absPath, which reads the working directory.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

// Lexical cleaning: repeated separators, "." and resolvable ".." elements
// and a trailing separator removed; "" becomes ".".
std::string cleanPath(std::string_view path);
// path made absolute against the working directory and cleaned. Throws
// PathError "getwd .: <reason>" when the working directory is unknown.
std::string absPath(const std::string& path);
// The directory part of a cleaned path ("/" for "/x", "." for "x").
std::string dirName(std::string_view path);
// The last element of a cleaned path.
std::string baseName(std::string_view path);
// a + "/" + b, cleaned; an empty side is left out.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace zorv
