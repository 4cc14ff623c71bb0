/*
 * Implements File over a POSIX descriptor held in native_: OpenAs turns the access kind into open
 * flags, and Read, Write, Seek and Close work on the descriptor it got. Failures come back through
 * PathError with the path. Close leaves kClosed behind, so closing again returns Ok.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/path_error.h"

namespace velto::platform {

base::Result<File> File::OpenAs(const std::string& path, Access access, unsigned mode) {
  int flags = O_CLOEXEC;
  switch (access) {
    case Access::Read:
    case Access::ReadWhileWritten:
      flags |= O_RDONLY;
      break;
    case Access::WriteNew:
      // O_EXCL makes an existing name an error, so this case never touches an earlier file's
      // content.
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case Access::Write:
      flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
      break;
  }
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  const bool reading = access == Access::Read || access == Access::ReadWhileWritten;
  if (fd < 0) return PathError(reading ? "open" : "create", path, errno);
  return File(path, fd);
}

base::Result<std::size_t> File::Read(std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(static_cast<int>(native_), buffer.data(), buffer.size());
    // Zero means end of file when the buffer is not empty; a short count is a normal result.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return PathError("read", path_, errno);
  }
}

base::Status File::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(native_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    // A write may take only a part: with 4 of 10 bytes written, the next turn sends the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Result<std::int64_t> File::Seek(std::int64_t offset, Whence whence) {
  const int from = whence == Whence::Begin     ? SEEK_SET
                   : whence == Whence::Current ? SEEK_CUR
                                               : SEEK_END;
  const off_t position = ::lseek(static_cast<int>(native_), static_cast<off_t>(offset), from);
  if (position < 0) return PathError("seek", path_, errno);
  return static_cast<std::int64_t>(position);
}

base::Status File::Close() {
  const std::intptr_t fd = std::exchange(native_, kClosed);
  if (fd == kClosed || ::close(static_cast<int>(fd)) == 0) return base::Ok();
  return PathError("close", path_, errno);
}

}  // namespace velto::platform
