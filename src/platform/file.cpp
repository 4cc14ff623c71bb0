// The parts of file.h that are the same on every system.
#include "platform/file.h"

namespace velto::platform {

base::Result<File> File::Open(const std::string& path) { return OpenAs(path, Access::Read, 0); }

base::Result<File> File::OpenWhileWritten(const std::string& path) {
  return OpenAs(path, Access::ReadWhileWritten, 0);
}
base::Result<File> File::CreateNew(const std::string& path, unsigned mode) {
  return OpenAs(path, Access::WriteNew, mode);
}
base::Result<File> File::Create(const std::string& path, unsigned mode) {
  return OpenAs(path, Access::Write, mode);
}

// The exchange marks other as closed; otherwise both objects would hold the same descriptor and
// each destructor would close it.
File::File(File&& other) noexcept
    : path_(std::move(other.path_)), native_(std::exchange(other.native_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the very file being kept. The old file's close
  // error is dropped, so call Close on a written file before assigning over it.
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    native_ = std::exchange(other.native_, kClosed);
  }
  return *this;
}

File::~File() { (void)Close(); }

}  // namespace velto::platform
