#include "base/log.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace velto::base::log {
namespace {

std::mutex g_mutex;
std::FILE* g_out = nullptr;

std::tm LocalNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

}  // namespace

void Write(std::string_view message) {
  const std::tm t = LocalNow();
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                 t.tm_hour, t.tm_min, t.tm_sec);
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
