#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "standins/options.h"
#include "standins/programs.h"

namespace velto::standins {
namespace {

constexpr std::string_view kProgram = "TASKLIST";
constexpr std::array<OptionSpec, 2> kOptions = {{{"FI", true}, {"NH"}}};
// The table's image name column; longer names are cut, as the real table cuts them.
constexpr std::size_t kImageWidth = 25;

// The image name of "IMAGENAME eq <image>", the one filter we know; nullopt for any other.
std::optional<std::string> ImageOfFilter(std::string_view filter) {
  filter = base::TrimSpace(filter);
  const std::size_t key_end = filter.find(' ');
  if (key_end == std::string_view::npos || !base::EqualFold(filter.substr(0, key_end), "IMAGENAME"))
    return std::nullopt;
  std::string_view rest = base::TrimSpace(filter.substr(key_end));
  const std::size_t op_end = rest.find(' ');
  if (op_end == std::string_view::npos || !base::EqualFold(rest.substr(0, op_end), "eq")) return std::nullopt;
  const std::string_view image = base::TrimSpace(rest.substr(op_end));
  if (image.empty()) return std::nullopt;
  return std::string(image);
}

// At most width bytes of text, never cutting a UTF-8 sequence.
std::string_view Cut(std::string_view text, std::size_t width) {
  if (text.size() <= width) return text;
  while (width > 0 && (static_cast<unsigned char>(text[width]) & 0xC0) == 0x80) --width;
  return text.substr(0, width);
}

// "12,345 K".
std::string Memory(std::uint64_t bytes) {
  const std::string digits = std::to_string(bytes / 1024);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text + " K";
}

std::string Row(std::string_view image, std::string_view pid, std::string_view session_name, std::string_view session,
                std::string_view memory) {
  return fmt::format("{:<{}} {:>8} {:<16} {:>11} {:>12}", Cut(image, kImageWidth), kImageWidth, pid, session_name,
                     session, memory);
}

}  // namespace

int Tasklist(const std::vector<std::string>& args) {
  auto options = ParseOptions(args, kOptions);
  if (!options) return UsageError(kProgram, options.error());
  std::optional<std::string> image;
  if (options->Has("FI")) {
    image = ImageOfFilter(options->Value("FI"));
    if (!image) return Failure("The search filter cannot be recognized.");
  }
  auto processes = ListAccountProcesses();
  if (!processes) return Failure(processes.error().text());
  if (image)
    std::erase_if(*processes, [&](const ProcessEntry& process) { return !base::EqualFold(process.image, *image); });
  if (processes->empty()) {
    WriteLine(Stream::Out, "INFO: No tasks are running which match the specified criteria.");
    return 0;
  }
  WriteLine(Stream::Out, "");
  if (!options->Has("NH")) {
    WriteLine(Stream::Out, Row("Image Name", "PID", "Session Name", "Session#", "Mem Usage"));
    WriteLine(Stream::Out, Row(std::string(kImageWidth, '='), std::string(8, '='), std::string(16, '='),
                               std::string(11, '='), std::string(12, '=')));
  }
  for (const ProcessEntry& process : *processes) {
    WriteLine(Stream::Out, Row(process.image, std::to_string(process.pid), "Console", std::to_string(process.session),
                               Memory(process.memory_bytes)));
  }
  return 0;
}

}  // namespace velto::standins
