#pragma once
// The process log: one line per event, "YYYY/MM/DD HH:MM:SS message", local time. It goes to
// standard error until a file is set (the agent's log file once it runs in the background).
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace velto::base::log {

void Write(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Write(fmt::format(format, std::forward<Args>(args)...));
}

// Hands every later line, whole and one at a time, to write instead of standard error (the agent's
// log file keeps itself bounded that way). An empty function restores standard error.
void SetOutput(std::function<void(std::string_view line)> write);

}  // namespace velto::base::log
