#pragma once
// A file read or written piece by piece, for content too large to hold in memory at once: a
// download, an archive, what an archive unpacks. Errors read "<op> <path>: <reason>".
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velto::platform {

class File {
 public:
  enum class Whence { Begin, Current, End };

  // An existing file, for reading. A missing one fails with ErrorKind::NotFound.
  static base::Result<File> Open(const std::string& path);
  // The same for a file that another process goes on writing, renaming or deleting while we read
  // it, such as a log. Open keeps writers out on Windows, so that what was checked stays so.
  static base::Result<File> OpenWhileWritten(const std::string& path);
  // A new file, for writing, with mode (the umask applies; Windows has no modes). Fails when
  // anything exists at path: a symbolic link planted there is never followed.
  static base::Result<File> CreateNew(const std::string& path, unsigned mode);
  // path for writing: created with mode, or emptied when it is a file already. A symbolic link at
  // path is refused rather than followed (here; Windows follows it).
  static base::Result<File> Create(const std::string& path, unsigned mode);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& path() const { return path_; }
  // Up to buffer.size() bytes; 0 at the end of the file.
  base::Result<std::size_t> Read(std::span<char> buffer);
  base::Status Write(std::string_view data);
  // Moves the position for the next read or write; returns it, counted from the start.
  base::Result<std::int64_t> Seek(std::int64_t offset, Whence whence);
  // Closes now. For a written file the answer is the last word on whether its content is stored;
  // the destructor closes a file not closed yet and ignores the answer.
  base::Status Close();

 private:
  enum class Access { Read, ReadWhileWritten, WriteNew, Write };
  File(std::string path, std::intptr_t native) : path_(std::move(path)), native_(native) {}
  static base::Result<File> OpenAs(const std::string& path, Access access, unsigned mode);

  std::string path_;
  std::intptr_t native_;  // the descriptor, or the HANDLE on Windows; kClosed once closed
  static constexpr std::intptr_t kClosed = -1;
};

}  // namespace velto::platform
