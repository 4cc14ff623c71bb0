#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace velto::platform {

void RotateLogFile(const std::string& path, std::uint64_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    (void)std::rename(path.c_str(), (path + ".1").c_str());
  }
}

base::Status RedirectOutputToFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  std::fflush(stdout);
  std::fflush(stderr);
  const bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) return base::Fail("redirect output to " + path + ": " + std::strerror(saved));
  return base::Ok();
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace velto::platform
