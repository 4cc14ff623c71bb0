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

// The file is opened for appending only, so every write lands at its end whichever handle makes
// it, and with delete sharing, so it can be renamed while this process and others hold it open.
// The C runtime's descriptor owns the handle; descriptors 1 and 2 and the standard handles are
// copies of it.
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
      if (!WriteFile(handle(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
      text.remove_prefix(n);
    }
  }

 private:
  HANDLE handle() const { return reinterpret_cast<HANDLE>(_get_osfhandle(fd_)); }

  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<Target>> OpenAsStandardOutput(const std::string& path, bool must_be_new) {
  const HANDLE file = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  must_be_new ? CREATE_NEW : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return base::Fail("open " + path + ": " + SystemMessage(GetLastError()));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND);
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
