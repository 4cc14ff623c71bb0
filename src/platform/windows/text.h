#pragma once
// UTF-8 inside the program, UTF-16 at every Windows API boundary.
#include <string>
#include <string_view>

namespace velto::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// FormatMessageW text for a system error code, in UTF-8, without the trailing line break.
std::string SystemMessage(unsigned long code);

}  // namespace velto::platform
