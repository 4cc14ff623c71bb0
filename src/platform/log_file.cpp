#include "platform/log_file.h"

#include "base/log.h"
#include "platform/log_file_target.h"
#include "platform/paths.h"

namespace velto::platform {

LogFile::LogFile(std::string path, std::uint64_t max_bytes,
                 std::unique_ptr<log_file::Target> current)
    : path_(std::move(path)), max_bytes_(max_bytes), current_(std::move(current)) {}

LogFile::~LogFile() = default;

base::Result<std::unique_ptr<LogFile>> LogFile::Open(const std::string& path,
                                                     std::uint64_t max_bytes) {
  auto target = log_file::OpenAsStandardOutput(path, false);
  if (!target) return std::unexpected(target.error());
  std::unique_ptr<LogFile> file(new LogFile(path, max_bytes, std::move(*target)));
  file->RotateWhenFull();  // no other thread knows the file yet
  return file;
}

void LogFile::Write(std::string_view text) {
  std::lock_guard lock(mutex_);
  current_->Append(text);
  RotateWhenFull();
}

void LogFile::RotateWhenFull() {
  if (current_->Size() <= max_bytes_) return;
  previous_.reset();  // the file at ".1", about to be replaced
  (void)RenameReplacing(path_, path_ + ".1");
  // Fails while the old file is still at path: the rename did not happen.
  auto next = log_file::OpenAsStandardOutput(path_, true);
  if (!next) return;
  previous_ = std::move(current_);
  current_ = std::move(*next);
}

base::Status TeeLogsTo(const std::string& path, std::uint64_t max_bytes) {
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0) {
    if (auto made = CreateDirectories(path.substr(0, slash)); !made)
      return base::Wrap("log directory: ", made.error());
  }
  auto opened = LogFile::Open(path, max_bytes);
  if (!opened) return base::Wrap("open log file: ", opened.error());
  // The log is where the file's size is watched; the logger keeps the file open from now on.
  std::shared_ptr<LogFile> file = std::move(*opened);
  base::log::SetOutput([file](std::string_view line) { file->Write(line); });
  return base::Ok();
}

}  // namespace velto::platform
