#include "platform/log_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/windows/text.h"

namespace velto::platform {

void RotateLogFile(const std::string& path, std::uint64_t max_bytes) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return;
  const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (size > max_bytes) {
    MoveFileExW(Widen(path).c_str(), Widen(path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

base::Status RedirectOutputToFile(const std::string& path) {
  const int fd = _wopen(Widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return base::Fail("open " + path + ": " + SystemMessage(GetLastError()));
  std::fflush(stdout);
  std::fflush(stderr);
  // A program without a console (the tray daemon) has no standard streams to replace: make them
  // refer to the file first, then point the C runtime's descriptors 1 and 2 at it.
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  SetStdHandle(STD_ERROR_HANDLE, file);
  if (_fileno(stdout) < 0) (void)freopen("NUL", "w", stdout);
  if (_fileno(stderr) < 0) (void)freopen("NUL", "w", stderr);
  const bool ok = _dup2(fd, 1) == 0 && _dup2(fd, 2) == 0;
  if (!ok) return base::Fail("redirect output to " + path);
  return base::Ok();
}

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return {};
  return Narrow(std::wstring_view(name, size));
}

}  // namespace velto::platform
