#include "platform/log_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/log_file_target.h"
#include "platform/windows/text.h"

namespace velto::platform {
namespace log_file {
namespace {

// One file object, positioned at the end, that every handle of the file in this process shares:
// its descriptor, descriptors 1 and 2 and the standard handles are copies of one handle. Writes
// through a synchronous file object are serialised and each moves its position, so they land one
// after the other at the end. (An append-only handle would say so more directly, but wine fills
// its writes in at a size read beforehand, and concurrent ones overwrite each other.) Opened with
// delete sharing, so it can be renamed while this process and others hold it open. The C
// runtime's descriptor owns the handle.
class Descriptor : public Target {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() override { _close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  std::uint64_t Size() const override {
    LARGE_INTEGER size{};
    return GetFileSizeEx(handle(), &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  }

  void Append(std::string_view text) override {
    while (!text.empty()) {
      DWORD n = 0;
      if (!WriteFile(handle(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0)
        return;
      text.remove_prefix(n);
    }
  }

 private:
  HANDLE handle() const { return reinterpret_cast<HANDLE>(_get_osfhandle(fd_)); }

  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<Target>> OpenAsStandardOutput(const std::string& path,
                                                           bool must_be_new) {
  const HANDLE file =
      CreateFileW(Widen(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  must_be_new ? CREATE_NEW : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return base::Fail("open " + path + ": " + SystemMessage(GetLastError()));
  if (!SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_END)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    return base::Fail("open " + path + ": " + SystemMessage(code));
  }
  // Not _O_APPEND: the C runtime would move the shared position to the end before each of its
  // writes, which races with the writes of other threads through the other handles.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), 0);
  if (fd < 0) {
    CloseHandle(file);
    return base::Fail("open " + path + ": no descriptor left");
  }
  auto target = std::make_unique<Descriptor>(fd);
  std::fflush(stdout);
  std::fflush(stderr);
  // A program without a console (the tray daemon) has no standard streams to replace: make them
  // refer to the file first, then point the C runtime's descriptors 1 and 2 at it.
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  SetStdHandle(STD_ERROR_HANDLE, file);
  if (_fileno(stdout) < 0) (void)freopen("NUL", "w", stdout);
  if (_fileno(stderr) < 0) (void)freopen("NUL", "w", stderr);
  if (_dup2(fd, 1) != 0 || _dup2(fd, 2) != 0) return base::Fail("redirect output to " + path);
  return target;
}

}  // namespace log_file

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return {};
  return Narrow(std::wstring_view(name, size));
}

}  // namespace velto::platform
