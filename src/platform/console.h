#pragma once
// The console program's side of the OS: its arguments in UTF-8, UTF-8 output, whether the
// user started it by double-clicking it instead of from a console, and the console's requests to
// end.
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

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
  [[maybe_unused]] unsigned previous_code_page_ =
      0;  // 0: nothing to restore (used on Windows only)
};

// True when the desktop shell (Explorer) is the parent process, i.e. the program was
// double-clicked rather than run from a console. Always false outside Windows.
bool StartedFromDesktopShell();

// True when the standard output is a terminal (a console window on Windows) that a person watches,
// rather than a file or a pipe.
bool StandardOutputIsTerminal();

// While it lives, the requests to end the program that a console user or the system makes (Ctrl-C,
// Ctrl-Break, SIGTERM, SIGHUP when the terminal goes away; on Windows also closing the console
// window, logging off and shutting down) become a stop request on token() instead of ending the
// process. A second Ctrl-C (or SIGTERM, SIGHUP) while the first is being served ends the process at
// once. Windows ends the process as soon as its handler returns for closing, logging off and
// shutting down, so that handler holds on until this object is destroyed: destroy it once the
// program has finished its stopping. One at a time per process.
class ConsoleStopRequests {
 public:
  // Fails when the signals cannot be taken over ("catch console signals: <cause>").
  static base::Result<std::unique_ptr<ConsoleStopRequests>> Catch();
  ~ConsoleStopRequests();
  ConsoleStopRequests(const ConsoleStopRequests&) = delete;
  ConsoleStopRequests& operator=(const ConsoleStopRequests&) = delete;

  std::stop_token token() const { return stop_.get_token(); }

 private:
  struct Catcher;
  explicit ConsoleStopRequests(std::stop_source stop);

  std::stop_source stop_;
  std::unique_ptr<Catcher> catcher_;
};

}  // namespace velto::platform
