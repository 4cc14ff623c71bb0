#include "platform/console.h"

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>

#include <memory>

#include "platform/windows/text.h"

namespace velto::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The executable file name of this process's parent, or empty when it cannot be found (the parent
// may have exited already).
std::wstring ParentProcessName() {
  const HANDLE raw = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (raw == INVALID_HANDLE_VALUE) return {};
  const std::unique_ptr<void, HandleCloser> snapshot(raw);
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(raw, &entry); more; more = Process32NextW(raw, &entry)) processes.push_back(entry);

  auto find = [&](DWORD id) -> const PROCESSENTRY32W* {
    for (const PROCESSENTRY32W& process : processes) {
      if (process.th32ProcessID == id) return &process;
    }
    return nullptr;
  };
  const PROCESSENTRY32W* self = find(GetCurrentProcessId());
  const PROCESSENTRY32W* parent = self ? find(self->th32ParentProcessID) : nullptr;
  return parent ? std::wstring(parent->szExeFile) : std::wstring();
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  const std::unique_ptr<wchar_t*, LocalFreer> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!wide) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(Narrow(wide.get()[i]));
  return args;
}

Utf8ConsoleOutput::Utf8ConsoleOutput() : previous_code_page_(GetConsoleOutputCP()) {
  // Without a console (output redirected by a parent without one) there is nothing to change.
  if (previous_code_page_ != 0 && !SetConsoleOutputCP(CP_UTF8)) previous_code_page_ = 0;
}

Utf8ConsoleOutput::~Utf8ConsoleOutput() {
  if (previous_code_page_ != 0) SetConsoleOutputCP(previous_code_page_);
}

bool StartedFromDesktopShell() {
  const std::wstring parent = ParentProcessName();
  return !parent.empty() && CompareStringOrdinal(parent.c_str(), -1, L"explorer.exe", -1, TRUE) == CSTR_EQUAL;
}

}  // namespace velto::platform
