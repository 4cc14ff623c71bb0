#pragma once
// The console program's side of the OS: its arguments in UTF-8, UTF-8 output, and whether the
// user started it by double-clicking it instead of from a console.
#include <string>
#include <vector>

namespace velto::platform {

// The arguments after the program name, in UTF-8. Windows reads them from the UTF-16 command
// line, because argv there is in the ANSI code page and loses what that cannot represent.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Makes the console show the UTF-8 text the program writes (Windows; nothing to do elsewhere).
void UseUtf8ConsoleOutput();

// True when the desktop shell (Explorer) is the parent process, i.e. the program was
// double-clicked rather than run from a console. Always false outside Windows.
bool StartedFromDesktopShell();

}  // namespace velto::platform
