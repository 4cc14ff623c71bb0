#pragma once
// The OS calls only the stand-ins make: our arguments and output, and other processes of this
// account by id and by image name.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::standins {

// Our arguments in UTF-8, without the program's own name.
std::vector<std::string> ProgramArguments(int argc, char** argv);

enum class Stream { Out, Err };

// Writes line and the line end of the system we stand in for (CRLF on Windows, LF here) to our
// standard output or error at once, unbuffered, so that a caller reading both through one pipe
// sees the lines in the order written.
void WriteLine(Stream stream, std::string_view line);

// The computer's name as the system shows it.
std::string ComputerName();

// What tells this run of the process pid from a later process that reuses the id (its start
// time); nullopt when no process pid runs. A process that has ended but whose parent has not yet
// collected it counts as ended.
std::optional<std::uint64_t> ProcessStartMark(int pid);

struct ProcessEntry {
  int pid = 0;
  std::string image;  // the program file's name, such as velto.exe
  int session = 0;
  std::uint64_t memory_bytes = 0;  // its working set (resident memory)
};

// Where one account runs several stand-in desktops side by side (Linux), each standing for the
// session of another user: only ours, or every one. Windows has one desktop per account.
enum class Desktops { Ours, All };

// The running processes of the account we run as on those desktops, by increasing id.
base::Result<std::vector<ProcessEntry>> ListProcesses(Desktops desktops);

// How EndProcess asks a process to end.
enum class EndMode {
  Ask,    // Windows has no asking for a console program: as Force there; here SIGTERM, then Force
  Force,  // TerminateProcess; SIGKILL here
};

// Ends the process pid if it is still the run that ProcessStartMark called start, and waits until
// it has ended, each step at most `patience` long. A process already gone is fine; the error says
// what failed.
base::Status EndProcess(int pid, std::uint64_t start, EndMode mode,
                        std::chrono::milliseconds patience);

}  // namespace velto::standins
