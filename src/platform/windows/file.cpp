/*
 * Opens, reads, writes, seeks and closes files through Win32 handles, which are kept as integers
 * and turned back by Native for each call. OpenAs settles access and sharing once, and later
 * errors name the path stored in the object. Close swaps in kClosed before closing, so a second
 * Close does nothing and succeeds.
 */
#include "platform/file.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/path_error.h"
#include "platform/windows/text.h"

namespace velto::platform {
namespace {

HANDLE Native(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

base::Result<File> File::OpenAs(const std::string& path, Access access, unsigned) {
  const bool reading = access == Access::Read || access == Access::ReadWhileWritten;
  // CREATE_NEW fails when the file exists, while CREATE_ALWAYS empties an existing one.
  const DWORD disposition = reading                      ? OPEN_EXISTING
                            : access == Access::WriteNew ? CREATE_NEW
                                                         : CREATE_ALWAYS;
  // Others may read what we read, and nothing we write while we write it; only a file read while
  // written lets its writer go on.
  DWORD share = reading ? FILE_SHARE_READ | FILE_SHARE_DELETE : 0;
  // Without this flag the open fails with a sharing violation while a writer has the file open.
  if (access == Access::ReadWhileWritten) share |= FILE_SHARE_WRITE;
  const HANDLE handle = CreateFileW(Widen(path).c_str(), reading ? GENERIC_READ : GENERIC_WRITE,
                                    share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return PathError(reading ? "open" : "create", path, GetLastError());
  return File(path, reinterpret_cast<std::intptr_t>(handle));
}

base::Result<std::size_t> File::Read(std::span<char> buffer) {
  DWORD n = 0;
  // The call counts in a DWORD, so one read takes at most 1 GiB and a larger buffer is filled only
  // in part. At the end of the file the result is 0.
  const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 30));
  if (!::ReadFile(Native(native_), buffer.data(), size, &n, nullptr))
    return PathError("read", path_, GetLastError());
  return n;
}

base::Status File::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // Larger data goes out in pieces: 3 GiB take at least three passes, each moving on by what was
    // really written.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    if (!::WriteFile(Native(native_), data.data(), chunk, &n, nullptr)) {
      return PathError("write", path_, GetLastError());
    }
    data.remove_prefix(n);
  }
  return base::Ok();
}

base::Result<std::int64_t> File::Seek(std::int64_t offset, Whence whence) {
  const DWORD from = whence == Whence::Begin     ? FILE_BEGIN
                     : whence == Whence::Current ? FILE_CURRENT
                                                 : FILE_END;
  LARGE_INTEGER distance{}, position{};
  distance.QuadPart = offset;
  if (!SetFilePointerEx(Native(native_), distance, &position, from))
    return PathError("seek", path_, GetLastError());
  return position.QuadPart;
}

base::Status File::Close() {
  const std::intptr_t handle = std::exchange(native_, kClosed);
  if (handle == kClosed || CloseHandle(Native(handle))) return base::Ok();
  return PathError("close", path_, GetLastError());
}

}  // namespace velto::platform
