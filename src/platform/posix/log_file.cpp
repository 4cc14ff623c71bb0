#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/log_file_target.h"

namespace velto::platform {
namespace log_file {
namespace {

// Standard output and standard error are copies of the descriptor (dup2): a write to them lands
// whole in the file they named when it began, and a rename never touches an open file.
class Descriptor : public Target {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() override { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  std::uint64_t Size() const override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  void Append(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<Target>> OpenAsStandardOutput(const std::string& path,
                                                           bool must_be_new) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (must_be_new ? O_EXCL : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  auto target = std::make_unique<Descriptor>(fd);
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    return base::Fail("redirect output to " + path + ": " + std::strerror(errno));
  }
  return target;
}

}  // namespace log_file

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace velto::platform
