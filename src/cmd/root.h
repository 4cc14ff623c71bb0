#pragma once
// The velto program: its command tree and its entry.

namespace velto::cmd {

// Builds the command tree (reading the login flags' environment defaults), runs the command that
// the arguments name and returns the process's exit status: 0 on success, 1 after an error, which
// has then been written to standard error (unless the command reported its outcome itself, as
// status does).
int Execute(int argc, char** argv);

}  // namespace velto::cmd
