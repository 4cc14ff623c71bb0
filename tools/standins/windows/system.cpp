#include "standins/system.h"

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/windows/text.h"

namespace velto::standins {
namespace {

// Owns one Windows handle and closes it on scope exit. Both null and INVALID_HANDLE_VALUE mean no
// handle, because OpenProcess reports failure with the first and CreateToolhelp32Snapshot with the
// second.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // For calls that store a handle through a pointer. It does not close a handle already held, so
  // use it only on an empty Handle.
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// The error code is read when this runs, so any Windows call made after the failure can change the
// message. The result converts to a Status as well as to any Result.
std::unexpected<base::Error> SystemError(std::string_view what) {
  return base::Failf("{}: {}", what, platform::SystemMessage(GetLastError()));
}

// The creation time of a process that still runs; nullopt for one that has ended.
std::optional<std::uint64_t> StartOf(HANDLE process) {
  DWORD code = 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  // A process object can still be opened after its process has ended, as long as someone holds a
  // handle to it, so opening it is no proof that it runs.
  if (!GetExitCodeProcess(process, &code) || code != STILL_ACTIVE) return std::nullopt;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  // The cast must come before the shift, because shifting a 32-bit value by 32 bits is undefined.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The account (its security id, inside the token information) that a process runs as; empty when
// we may not look.
std::vector<unsigned char> AccountOf(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.out())) return {};
  DWORD size = 0;
  // This first call is meant to fail: it only reports the size needed, which depends on the length
  // of the security id.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
    return {};
  // The buffer holds a TOKEN_USER whose Sid points into the same buffer. Returning or moving the
  // vector keeps that pointer valid; a copy would still point into the original.
  return user;
}

bool SameAccount(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  // An account that could not be read matches nothing, not even another unreadable one.
  if (a.empty() || b.empty()) return false;
  return EqualSid(reinterpret_cast<const TOKEN_USER*>(a.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(b.data())->User.Sid) != 0;
}

std::uint64_t WorkingSet(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return GetProcessMemoryInfo(process, &counters, sizeof counters) ? counters.WorkingSetSize : 0;
}

void Write(HANDLE out, std::string_view text) {
  while (!text.empty()) {
    DWORD n = 0;
    // WriteFile may take only part of the text, so the loop goes on with the rest. It gives up on
    // an error or when nothing was written, which would otherwise repeat forever; the caller is
    // not told.
    if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0)
      return;
    text.remove_prefix(n);
  }
}

}  // namespace

// Ignores argv, which Windows supplies in the active code page, and splits the UTF-16 command line
// instead, so that characters outside that page survive.
std::vector<std::string> ProgramArguments(int, char**) {
  int count = 0;
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> argv(
      CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  std::vector<std::string> args;
  // Starts at 1 to skip the program's name; a failed split gives no arguments.
  for (int i = 1; argv != nullptr && i < count; ++i)
    args.push_back(platform::Narrow(argv.get()[i]));
  return args;
}

void WriteLine(Stream stream, std::string_view line) {
  // Unbuffered and as bytes: the C runtime's text mode would turn our CRLF into CR CR LF.
  Write(GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE),
        std::string(line) + "\r\n");
}

std::string ComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // On the way in the size counts the terminating null, on the way out it does not, so it is then
  // the length of the name.
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  return GetComputerNameW(name, &size) ? platform::Narrow(std::wstring_view(name, size))
                                       : "localhost";
}

std::optional<std::uint64_t> ProcessStartMark(int pid) {
  // The cast to DWORD would turn a negative pid into a large, unrelated id.
  if (pid <= 0) return std::nullopt;
  const Handle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  return process.valid() ? StartOf(process.get()) : std::nullopt;
}

base::Result<std::vector<ProcessEntry>> ListProcesses(Desktops) {
  const std::vector<unsigned char> ours = AccountOf(GetCurrentProcess());
  if (ours.empty()) return SystemError("read our own account");
  const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return SystemError("list processes");
  std::vector<ProcessEntry> processes;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    const Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    // A process that has ended since the snapshot, or that we may not open, is passed over instead
    // of failing the whole list.
    if (!process.valid() || !SameAccount(AccountOf(process.get()), ours)) continue;
    DWORD session = 0;
    ProcessIdToSessionId(entry.th32ProcessID, &session);
    processes.push_back({.pid = static_cast<int>(entry.th32ProcessID),
                         .image = platform::Narrow(entry.szExeFile),
                         .session = static_cast<int>(session),
                         .memory_bytes = WorkingSet(process.get())});
  }
  // The snapshot promises no order, while the declaration promises increasing ids.
  std::ranges::sort(processes, {}, &ProcessEntry::pid);
  return processes;
}

// A console program cannot be asked to end from outside its console: both modes terminate.
base::Status EndProcess(int pid, std::uint64_t start, EndMode, std::chrono::milliseconds patience) {
  // One handle serves the check, the termination and the wait. While it is open the pid cannot be
  // reused, so the process checked is the one terminated.
  const Handle process(
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                  static_cast<DWORD>(pid)));
  if (!process.valid()) {
    if (GetLastError() == ERROR_INVALID_PARAMETER) return base::Ok();  // no such process any more
    return SystemError(fmt::format("open process {}", pid));
  }
  // The handle holds the id: the process is ours only if it started when ours did.
  if (StartOf(process.get()) != start) return base::Ok();
  // Terminating a process that has just ended fails as well. StartOf tells the cases apart: only
  // one that still runs is an error, and for the other the wait below returns at once.
  if (!TerminateProcess(process.get(), 1) && StartOf(process.get()))
    return SystemError(fmt::format("terminate process {}", pid));
  // TerminateProcess only begins the ending, so success is reported only once the process is
  // really gone.
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(patience.count())) == WAIT_OBJECT_0)
    return base::Ok();
  return base::Failf("process {} has not ended {} s after it was terminated", pid,
                     std::chrono::duration_cast<std::chrono::seconds>(patience).count());
}

}  // namespace velto::standins
