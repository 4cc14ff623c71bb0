#pragma once
// A task's Arguments are one Windows command line; a program started on Linux needs them as the
// list that the program's C runtime on Windows would have made of them.
#include <string>
#include <string_view>
#include <vector>

namespace velto::standins {

// line split by CommandLineToArgvW's rules for the arguments after the program name: blanks
// (space, tab) separate arguments outside quotes; 2n backslashes and a quote give n backslashes and
// open or close quoting, 2n+1 backslashes and a quote give n backslashes and a literal quote, other
// backslashes are literal; a doubled quote inside quotes gives a literal quote and ends the
// quoting.
std::vector<std::string> SplitArguments(std::string_view line);

}  // namespace velto::standins
