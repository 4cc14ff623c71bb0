#pragma once
// The programs an end-to-end test runs: the Linux build's own, or, when VELTO_E2E_WINDOWS_BUILD
// names a folder of the Windows build, its .exe files under wine, so that one set of scenarios
// checks both builds. Under wine the programs see the wine prefix's own user profile (wine sets
// USERPROFILE, APPDATA, LOCALAPPDATA and TEMP from the prefix, whatever the caller's environment).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto::test_support {

// Whether the programs are the Windows build's, run under wine.
bool UnderWine();

// The command line that runs the built program name ("velto", "standins/tasklist") with args.
std::vector<std::string> ProgramCommand(std::string_view name,
                                        const std::vector<std::string>& args = {});

// What a program printed, with the line ends of the Linux build (wine's C runtime writes "\r\n").
std::string UnixLines(std::string text);

// The Windows process ids of the programs under wine whose image is named image ("velto.exe"), as
// the system's process list shows them.
std::vector<int> WineProcessIds(const std::string& image);

// The Unix path of the user profile folder the programs under wine see as USERPROFILE.
std::filesystem::path WineProfile();

}  // namespace velto::test_support
