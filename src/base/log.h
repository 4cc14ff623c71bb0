#pragma once
// The process log: one line per event, "YYYY/MM/DD HH:MM:SS message", local time. It goes to
// standard error until a file is set (the agent's log file once it runs in the background).
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace velto::base::log {

void Write(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Write(fmt::format(format, std::forward<Args>(args)...));
}

// Sends every later line to out (not owned; must stay open). nullptr restores standard error.
void SetOutput(std::FILE* out);

}  // namespace velto::base::log
