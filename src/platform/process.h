#pragma once
// Other programs: finding one on the search path and running it on the console we were given.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::platform {

// The path of the program called name in the directories of PATH, first match wins; on Windows
// the extensions of PATHEXT are tried too. A name with a directory part is checked as it is.
// Fails with ErrorKind::NotFound.
base::Result<std::string> FindProgram(std::string_view name);

// How a program ended.
struct ExitStatus {
  int code = 0;    // the program's exit code (meaningless when signal is set)
  int signal = 0;  // the signal that killed it; always 0 on Windows

  bool success() const { return code == 0 && signal == 0; }
  // "exit status 255", "signal: killed".
  std::string Text() const;
};

// Receives a program's standard output, chunk by chunk, as it arrives.
using OutputSink = std::function<void(std::string_view chunk)>;

// Runs the program at path with args (not including the program itself) and waits for it to end.
// Standard input and standard error are ours. Standard output is ours too when on_output is
// empty; otherwise it comes through a pipe and is handed to on_output on the calling thread until
// the program (and whatever inherited the pipe) closes it. Fails only when the program cannot be
// started.
base::Result<ExitStatus> RunProgram(const std::string& path, const std::vector<std::string>& args,
                                    const OutputSink& on_output = {});

// A finished program's end and what it wrote.
struct CapturedRun {
  ExitStatus status;
  std::string output;  // standard output and standard error together, in the order written
};

// Runs the program at path with args and waits for it, standard output and standard error captured
// together, standard input on the null device. The first max_output bytes are kept; the rest is
// read and dropped, so the program never blocks on a full pipe. Fails only when the program cannot
// be started.
base::Result<CapturedRun> RunProgramCaptured(const std::string& path,
                                             const std::vector<std::string>& args,
                                             std::size_t max_output = 64 * 1024);

// Runs the program at path with args and waits for it, its standard streams on the null device.
// Fails only when the program cannot be started.
base::Result<ExitStatus> RunProgramQuiet(const std::string& path,
                                         const std::vector<std::string>& args);

// Starts the program at path with args and does not wait for it: it gets no console (Windows) or a
// process group of its own in our session (elsewhere, where the session stands in for the logon
// session), its standard streams on the null device and no other descriptor or handle of ours, so
// a reader of our output sees its end when we end. Returns the new process's id.
base::Result<int> StartDetached(const std::string& path, const std::vector<std::string>& args);

// Starts the program at path with args and does not wait for it, like StartDetached, but with our
// standard output and standard error (on Windows our console), so that what it says after we have
// ended still reaches whoever reads ours. Its standard input is the null device. Returns the new
// process's id.
base::Result<int> StartSharingOutput(const std::string& path, const std::vector<std::string>& args);

// Starts the program at path with args and does not wait for it, in a console window of its own
// (Windows), where the user follows what it does; elsewhere, where there is no such window, with
// our standard output and standard error like StartSharingOutput. Returns the new process's id.
base::Result<int> StartInNewConsole(const std::string& path, const std::vector<std::string>& args);

// The path of the running program as the system reports it.
base::Result<std::string> ExecutablePath();

// This process's id.
int CurrentProcessId();

// Whether a process with this id runs now. Ids are reused, so a yes can mean another program;
// 0 and negative ids are never alive.
bool ProcessAlive(int pid);

// Writes bytes to our standard output as they are (no newline translation) and flushes them.
base::Status WriteStandardOutput(std::string_view data);

}  // namespace velto::platform
