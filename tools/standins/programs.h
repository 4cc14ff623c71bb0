#pragma once
// The three stand-in programs, each a function of its arguments that returns its exit code and
// writes what the real program writes.
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "standins/system.h"

namespace velto::standins {

// schtasks /Create /TN <name> /XML <file> [/F], /Run /TN <name>, /End /TN <name>,
// /Query /TN <name> /FO LIST, /Delete /TN <name> /F, and our /Logon, which starts every task with
// an enabled logon trigger that is not running, as a logon would. The tasks live in the folder that
// VELTO_STANDIN_TASKS names.
int Schtasks(const std::vector<std::string>& args);

// tasklist [/FI "IMAGENAME eq <image>"] [/FI "USERNAME eq [<domain>\]<user>"] [/NH]: every user's
// processes, or those the filters keep.
int Tasklist(const std::vector<std::string>& args);

// taskkill /F /IM <image> [/FI "USERNAME eq [<domain>\]<user>"]: ends every user's processes of
// that image, or that user's only; never the caller itself.
int Taskkill(const std::vector<std::string>& args);

// The body of each stand-in's main: no exception leaves it.
inline int StandinMain(int argc, char** argv, int (*program)(const std::vector<std::string>&)) {
  try {
    return program(ProgramArguments(argc, argv));
  } catch (const std::exception& e) {
    WriteLine(Stream::Err, fmt::format("ERROR: {}", e.what()));
    return 1;
  }
}

}  // namespace velto::standins
