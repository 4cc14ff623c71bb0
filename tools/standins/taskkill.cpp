/*
 * Ends the processes that match an image name and optional filters, and reports on each one.
 * Taskkill turns its options into a filter, lets SelectProcesses find the matches and passes each
 * to EndProcess with the start mark read just before. Its exit code is 128 when nothing matches
 * and 1 when at least one process could not be ended.
 */
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/process.h"
#include "standins/options.h"
#include "standins/process_filter.h"
#include "standins/programs.h"

namespace velto::standins {
namespace {

constexpr std::string_view kProgram = "TASKKILL";
constexpr std::array<OptionSpec, 3> kOptions = {{{"F"}, {"IM", true}, {"FI", true, true}}};
// Without /F the call is a usage error, which fits the loop below: it only ever ends processes by
// force.
constexpr std::array<std::string_view, 2> kMandatory = {"IM", "F"};
// How long an ended process may take to be gone; it has no say in it, so this is only the system's
// time.
constexpr std::chrono::seconds kEndPatience{5};

}  // namespace

int Taskkill(const std::vector<std::string>& args) {
  auto options = ParseOptions(args, kOptions);
  if (!options) return UsageError(kProgram, options.error());
  if (const std::string missing = MissingOption(*options, kMandatory); !missing.empty())
    return UsageError(kProgram, missing);
  const std::string image = options->Value("IM");

  auto filter = ParseFilters(options->Values("FI"));
  if (!filter) return Failure("The search filter cannot be recognized.");
  filter->image = image;
  auto processes = SelectProcesses(*filter);
  if (!processes) return Failure(processes.error().text());
  // Our own process may match the image name too, and ending it would cut off the loop and its
  // report. It is dropped before the check for an empty list, so a match on ourselves alone counts
  // as not found.
  std::erase_if(*processes, [](const ProcessEntry& process) {
    return process.pid == platform::CurrentProcessId();
  });
  if (processes->empty()) {
    WriteLine(Stream::Err, fmt::format("ERROR: The process \"{}\" not found.", image));
    return 128;
  }
  int code = 0;
  for (const ProcessEntry& process : *processes) {
    const auto start = ProcessStartMark(process.pid);
    // No mark means that the process ended after it was listed. That is what was asked for, so it
    // is reported as a success.
    auto ended = start ? EndProcess(process.pid, *start, EndMode::Force, kEndPatience) : base::Ok();
    if (ended) {
      WriteLine(Stream::Out,
                fmt::format("SUCCESS: The process \"{}\" with PID {} has been terminated.",
                            process.image, process.pid));
    } else {
      WriteLine(Stream::Err, fmt::format("ERROR: The process with PID {} could not be terminated.",
                                         process.pid));
      WriteLine(Stream::Err, fmt::format("Reason: {}", ended.error().text()));
      // The loop goes on after a failure, so the remaining processes are still ended.
      code = 1;
    }
  }
  return code;
}

}  // namespace velto::standins
