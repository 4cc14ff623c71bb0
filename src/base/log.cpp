/*
 * Prefixes each message with the local time and passes it as one newline-terminated line to a
 * single process-wide output.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/text.h"

namespace velto::base::log {
namespace {

std::mutex g_mutex;
std::function<void(std::string_view)> g_write;  // empty: standard error

}  // namespace

void Write(std::string_view message) {
  std::string line = FormatLocalTime(std::chrono::system_clock::now()) + ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(g_mutex);
  if (g_write) {
    // Called with g_mutex held, so lines never interleave; the function must not itself call Write
    // or SetOutput.
    g_write(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetOutput(std::function<void(std::string_view line)> write) {
  std::lock_guard lock(g_mutex);
  g_write = std::move(write);
}

}  // namespace velto::base::log
