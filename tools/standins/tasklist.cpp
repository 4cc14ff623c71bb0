/*
 * Prints the selected processes as a table with fixed column widths. Tasklist parses the filters,
 * gets the processes from SelectProcesses and formats each through Row, which also builds the
 * heading so that the columns agree. Cut and Memory prepare the cells whose raw values would not
 * fit the layout.
 */
#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "standins/options.h"
#include "standins/process_filter.h"
#include "standins/programs.h"

namespace velto::standins {
namespace {

constexpr std::string_view kProgram = "TASKLIST";
constexpr std::array<OptionSpec, 2> kOptions = {{{"FI", true, true}, {"NH"}}};
// The table's image name column; longer names are cut, as the real table cuts them.
constexpr std::size_t kImageWidth = 25;

// At most width bytes of text, never cutting a UTF-8 sequence.
std::string_view Cut(std::string_view text, std::size_t width) {
  // When the byte at the cut continues a character, the loop below steps back to that character's
  // first byte. With 24 ASCII letters followed by "ä" and a width of 25, byte 25 is a continuation
  // byte, so 24 bytes are kept and the "ä" is dropped whole.
  if (text.size() <= width) return text;
  while (width > 0 && (static_cast<unsigned char>(text[width]) & 0xC0) == 0x80) --width;
  return text.substr(0, width);
}

// "12,345 K".
std::string Memory(std::uint64_t bytes) {
  // Whole units of 1024 bytes, with the rest dropped: 12,641,280 bytes give 12345, and 1023 bytes
  // give 0.
  const std::string digits = std::to_string(bytes / 1024);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three. For 12345 that is
    // at i = 2, with three digits left; i > 0 prevents a leading comma in a number such as 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text + " K";
}

std::string Row(std::string_view image, std::string_view pid, std::string_view session_name,
                std::string_view session, std::string_view memory) {
  // The nested braces take kImageWidth as the width of the first column. Only the image name is
  // cut; a longer value elsewhere widens its row.
  return fmt::format("{:<{}} {:>8} {:<16} {:>11} {:>12}", Cut(image, kImageWidth), kImageWidth, pid,
                     session_name, session, memory);
}

}  // namespace

int Tasklist(const std::vector<std::string>& args) {
  auto options = ParseOptions(args, kOptions);
  if (!options) return UsageError(kProgram, options.error());
  const auto filter = ParseFilters(options->Values("FI"));
  if (!filter) return Failure("The search filter cannot be recognized.");
  auto processes = SelectProcesses(*filter);
  if (!processes) return Failure(processes.error().text());
  // Finding nothing is no failure: the notice goes to standard output and the exit code is 0, so a
  // caller has to read the text to notice it.
  if (processes->empty()) {
    WriteLine(Stream::Out, "INFO: No tasks are running which match the specified criteria.");
    return 0;
  }
  // The blank line comes before the table even with /NH, which drops only the heading and its
  // rule.
  WriteLine(Stream::Out, "");
  if (!options->Has("NH")) {
    WriteLine(Stream::Out, Row("Image Name", "PID", "Session Name", "Session#", "Mem Usage"));
    WriteLine(Stream::Out, Row(std::string(kImageWidth, '='), std::string(8, '='),
                               std::string(16, '='), std::string(11, '='), std::string(12, '=')));
  }
  for (const ProcessEntry& process : *processes) {
    WriteLine(Stream::Out, Row(process.image, std::to_string(process.pid), "Console",
                               std::to_string(process.session), Memory(process.memory_bytes)));
  }
  return 0;
}

}  // namespace velto::standins
