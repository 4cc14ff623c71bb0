/*
 * Picks between the Linux build and the Windows build under wine by one environment variable,
 * which is read afresh on each query. That choice shapes both the command lines and the line-end
 * conversion, while the wine helpers run their commands through RunProcess and parse what was
 * printed.
 */
#include "support/programs.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace velto::test_support {
namespace {

std::string WindowsBuild() {
  const char* dir = std::getenv("VELTO_E2E_WINDOWS_BUILD");
  // Unset and empty both select the Linux build.
  return dir != nullptr ? dir : "";
}

// The one line a wine helper printed, without its line end; throws when it failed.
std::string WineAnswer(const std::vector<std::string>& argv) {
  const ProcessResult result = RunProcess(argv, {.env = {{"WINEDEBUG", "-all"}}});
  // A timeout lands here too, since exit_status then keeps its -1.
  if (result.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
  std::string line = UnixLines(result.out);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace

bool UnderWine() { return !WindowsBuild().empty(); }

std::vector<std::string> ProgramCommand(std::string_view name,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (UnderWine()) {
    argv = {"wine", WindowsBuild() + "/" + std::string(name) + ".exe"};
  } else {
    argv = {BuiltProgram(name)};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string UnixLines(std::string text) {
  // Linux output stays untouched, so a carriage return printed there remains visible to the test.
  if (!UnderWine()) return text;
  std::erase(text, '\r');
  return text;
}

std::vector<int> WineProcessIds(const std::string& image) {
  const ProcessResult listed =
      RunProcess(ProgramCommand("standins/tasklist", {"/FI", "IMAGENAME eq " + image, "/NH"}),
                 {.env = {{"WINEDEBUG", "-all"}}});
  std::vector<int> ids;
  std::istringstream rows(UnixLines(listed.out));
  for (std::string row; std::getline(rows, row);) {
    std::istringstream fields(row);
    std::string name;
    int id = 0;
    // A row such as "velto.exe 312 Console" yields 312; rows without a number in second place are
    // skipped. Fields split at white space, so image must contain none.
    if (fields >> name >> id && name == image) ids.push_back(id);
  }
  return ids;
}

std::filesystem::path WineProfile() {
  // The inner command has cmd expand the variable, and winepath turns the result into a Unix path.
  // The static keeps the first success; after an exception the next call tries again.
  static const std::filesystem::path profile = WineAnswer(
      {"winepath", "--unix", WineAnswer({"wine", "cmd", "/c", "echo", "%USERPROFILE%"})});
  return profile;
}

}  // namespace velto::test_support
