#include "platform/console.h"

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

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
  for (BOOL more = Process32FirstW(raw, &entry); more; more = Process32NextW(raw, &entry))
    processes.push_back(entry);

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

// What the control handler works with. The handler runs on a thread the system starts and may still
// be waiting while the object goes away, so this lives for the whole process.
struct StopHandlerState {
  std::mutex mutex;
  std::stop_source stop{std::nostopstate};
  int requests = 0;
  // Set once the program has finished stopping: the handler for closing, logging off and shutting
  // down may then return and let the system end the process.
  HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

StopHandlerState& HandlerState() {
  static StopHandlerState* const state = new StopHandlerState;  // never destroyed: see above
  return *state;
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  StopHandlerState& state = HandlerState();
  const bool ends_session =
      type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  if (!ends_session && type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  {
    std::lock_guard lock(state.mutex);
    // A second Ctrl-C or Ctrl-Break: the default handler ends the process at once.
    if (state.requests++ > 0 && !ends_session) return FALSE;
    state.stop.request_stop();
  }
  if (ends_session && state.stopped != nullptr) WaitForSingleObject(state.stopped, INFINITE);
  return TRUE;
}

}  // namespace

struct ConsoleStopRequests::Catcher {
  ~Catcher() {
    StopHandlerState& state = HandlerState();
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    std::lock_guard lock(state.mutex);
    state.stop = std::stop_source(std::nostopstate);
    state.requests = 0;
    SetEvent(state.stopped);
  }
};

ConsoleStopRequests::ConsoleStopRequests(std::stop_source stop) : stop_(std::move(stop)) {}

ConsoleStopRequests::~ConsoleStopRequests() = default;

base::Result<std::unique_ptr<ConsoleStopRequests>> ConsoleStopRequests::Catch() {
  std::unique_ptr<ConsoleStopRequests> requests(new ConsoleStopRequests(std::stop_source()));
  StopHandlerState& state = HandlerState();
  if (state.stopped == nullptr) {
    return base::Failf("catch console signals: CreateEvent failed with error {}", GetLastError());
  }
  {
    std::lock_guard lock(state.mutex);
    state.stop = requests->stop_;
    state.requests = 0;
    ResetEvent(state.stopped);
  }
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return base::Failf("catch console signals: SetConsoleCtrlHandler failed with error {}",
                       GetLastError());
  }
  requests->catcher_ = std::make_unique<Catcher>();
  return requests;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  const std::unique_ptr<wchar_t*, LocalFreer> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!wide)
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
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
  return !parent.empty() &&
         CompareStringOrdinal(parent.c_str(), -1, L"explorer.exe", -1, TRUE) == CSTR_EQUAL;
}

bool StandardOutputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace velto::platform
