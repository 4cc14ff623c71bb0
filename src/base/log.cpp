#include "base/log.h"

#include <chrono>
#include <mutex>
#include <string>

#include "base/text.h"

namespace velto::base::log {
namespace {

std::mutex g_mutex;
std::FILE* g_out = nullptr;

}  // namespace

void Write(std::string_view message) {
  std::string line = FormatLocalTime(std::chrono::system_clock::now()) + ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(g_mutex);
  std::FILE* out = g_out != nullptr ? g_out : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void SetOutput(std::FILE* out) {
  std::lock_guard lock(g_mutex);
  g_out = out;
}

}  // namespace velto::base::log
