#pragma once
// The lexical rules of paths on both systems, in plain C++, so that the Windows rules are tested on
// every build host. CleanPath, DirName and BaseName (paths.h) apply the running system's rules.
#include <string>
#include <string_view>

namespace velto::platform::path_syntax {

// Windows: both separators count, "C:" and "\\server\share" are volumes, results use backslashes.
enum class Style { Posix, Windows };

std::string Clean(std::string_view path, Style style);
std::string Dir(std::string_view path, Style style);
std::string Base(std::string_view path, Style style);

}  // namespace velto::platform::path_syntax
