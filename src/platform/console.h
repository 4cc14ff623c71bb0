#pragma once
// The console program's side of the OS: its arguments in UTF-8, UTF-8 output, and whether the
// user started it by double-clicking it instead of from a console.
#include <string>
#include <vector>

namespace velto::platform {

// The arguments after the program name, in UTF-8. Windows reads them from the UTF-16 command
// line, because argv there is in the ANSI code page and loses what that cannot represent.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// While it lives, the console shows the UTF-8 text the program writes (Windows; nothing to do
// elsewhere). The console's code page belongs to the shell the program runs in, so the previous one
// comes back at the end.
class Utf8ConsoleOutput {
 public:
  Utf8ConsoleOutput();
  ~Utf8ConsoleOutput();
  Utf8ConsoleOutput(const Utf8ConsoleOutput&) = delete;
  Utf8ConsoleOutput& operator=(const Utf8ConsoleOutput&) = delete;

 private:
  [[maybe_unused]] unsigned previous_code_page_ = 0;  // 0: nothing to restore (used on Windows only)
};

// True when the desktop shell (Explorer) is the parent process, i.e. the program was
// double-clicked rather than run from a console. Always false outside Windows.
bool StartedFromDesktopShell();

}  // namespace velto::platform
