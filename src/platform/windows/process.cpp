#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/windows/command_line.h"
#include "platform/windows/handle.h"
#include "platform/windows/text.h"

namespace velto::platform {
namespace {

std::wstring Environment(std::string_view name) { return Widen(GetEnvironment(name).value_or("")); }

std::vector<std::wstring> Split(std::wstring_view text, wchar_t separator) {
  std::vector<std::wstring> parts;
  while (!text.empty()) {
    const std::size_t at = text.find(separator);
    std::wstring part(text.substr(0, at));
    // PATH entries may be quoted to protect a ';' in a folder name.
    if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"')
      part = part.substr(1, part.size() - 2);
    if (!part.empty()) parts.push_back(std::move(part));
    if (at == std::wstring_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return std::towlower(c); });
  return text;
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// base as it is when it already ends in one of the executable extensions, then base with each.
std::optional<std::wstring> FindWithExtensions(const std::wstring& base,
                                               const std::vector<std::wstring>& extensions) {
  const std::wstring lower = Lower(base);
  for (const std::wstring& ext : extensions) {
    if (lower.size() > ext.size() && lower.ends_with(ext) && IsFile(base)) return base;
  }
  for (const std::wstring& ext : extensions) {
    if (IsFile(base + ext)) return base + ext;
  }
  return std::nullopt;
}

// Programs are started directly, never through cmd.exe, so only .exe files are candidates: a
// .bat or .cmd of the same name would have its arguments parsed by cmd.exe.
const std::vector<std::wstring> kExecutableExtensions = {L".exe"};

// A relative entry (".", "bin", or an empty one) would find programs in whatever folder the
// process happens to run in.
bool IsAbsoluteDir(const std::wstring& dir) {
  const bool drive = dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/');
  const bool unc = dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && dir[0] == dir[1];
  return drive || unc;
}

// An inheritable copy of one of our standard handles; empty when we have none.
base::Result<Handle> InheritableCopy(HANDLE source) {
  Handle copy;
  if (source == nullptr || source == INVALID_HANDLE_VALUE) return copy;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), copy.out(), 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return SystemError("duplicate handle");
  }
  return copy;
}

// Limits what the child inherits to exactly its three standard handles, so handles that other
// threads make inheritable at the same moment never leak into it.
class InheritList {
 public:
  static base::Result<std::unique_ptr<InheritList>> Create(std::vector<HANDLE> handles) {
    auto list = std::unique_ptr<InheritList>(new InheritList(std::move(handles)));
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list->storage_.resize(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list->storage_.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
      return SystemError("attribute list");
    list->initialized_ = true;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   list->handles_.data(), list->handles_.size() * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      return SystemError("attribute list");
    }
    return list;
  }
  ~InheritList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

void DrainInto(HANDLE pipe, const OutputSink& sink) {
  std::array<char, 32 * 1024> buffer;
  DWORD n = 0;
  while (ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) {
    sink(std::string_view(buffer.data(), n));
  }
}

// The handles a started program gets as its standard streams; each one inheritable, or nullptr.
struct StandardHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// Starts the program with exactly its standard handles inherited, however many handles other
// threads make inheritable meanwhile. Returns the process.
base::Result<Handle> Start(const std::string& path, const std::vector<std::string>& args,
                           const StandardHandles& streams, DWORD flags) {
  std::vector<HANDLE> inherited;
  for (const HANDLE h : {streams.input, streams.output, streams.error}) {
    // The list names each handle once.
    if (h != nullptr && std::ranges::find(inherited, h) == inherited.end()) inherited.push_back(h);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  // Without standard handles of ours the program gets those of its console, a new one included.
  if (!inherited.empty()) startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.input;
  startup.StartupInfo.hStdOutput = streams.output;
  startup.StartupInfo.hStdError = streams.error;
  std::unique_ptr<InheritList> inherit;
  flags |= CREATE_UNICODE_ENVIRONMENT;
  if (!inherited.empty()) {
    auto list = InheritList::Create(std::move(inherited));
    if (!list) return std::unexpected(list.error());
    inherit = std::move(*list);
    startup.lpAttributeList = inherit->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  const std::wstring program = Widen(path);
  std::wstring command_line = Widen(windows::JoinCommandLine(path, args));
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherit != nullptr,
                      flags, nullptr, nullptr, &startup.StartupInfo, &started)) {
    return SystemError("start " + path);
  }
  CloseHandle(started.hThread);
  return Handle(started.hProcess);
}

base::Result<ExitStatus> Wait(const Handle& process, const std::string& path) {
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return SystemError("wait " + path);
  return ExitStatus{.code = static_cast<int>(code)};
}

// An inheritable handle on the null device, for every standard stream of a program that gets none
// of ours.
base::Result<Handle> OpenNullDevice() {
  SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                  .lpSecurityDescriptor = nullptr,
                                  .bInheritHandle = TRUE};
  Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null.valid()) return SystemError("open NUL");
  return null;
}

// A pipe for a program's output: our end to read, and an inheritable copy of the write end for it.
struct OutputPipe {
  Handle read;
  Handle write;
};

base::Result<OutputPipe> MakeOutputPipe() {
  OutputPipe pipe;
  Handle write;  // not inheritable; only the copy the child gets is
  if (!CreatePipe(pipe.read.out(), write.out(), nullptr, 0)) return SystemError("pipe");
  auto copy = InheritableCopy(write.get());
  if (!copy) return std::unexpected(copy.error());
  pipe.write = std::move(*copy);
  return pipe;
}

// Hands what comes through the pipe to sink until every holder has closed it, then waits for the
// program.
base::Result<ExitStatus> DrainAndWait(const Handle& process, OutputPipe& pipe,
                                      const std::string& path, const OutputSink& sink) {
  pipe.write.Reset();  // only the child may hold a write end now, so its exit ends the reads
  DrainInto(pipe.read.get(), sink);
  return Wait(process, path);
}

}  // namespace

std::string ExitStatus::Text() const {
  return fmt::format("exit status {}", static_cast<unsigned long>(static_cast<DWORD>(code)));
}

base::Result<std::string> FindProgram(std::string_view name) {
  const std::wstring wanted = Widen(name);
  if (wanted.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto found = FindWithExtensions(wanted, kExecutableExtensions)) return Narrow(*found);
  } else {
    for (std::wstring dir : Split(Environment("PATH"), L';')) {
      if (!IsAbsoluteDir(dir)) continue;
      if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
      if (auto found = FindWithExtensions(dir + wanted, kExecutableExtensions))
        return Narrow(*found);
    }
  }
  return base::Fail(fmt::format("{}: executable file not found in %PATH%", name),
                    base::ErrorKind::NotFound);
}

base::Result<ExitStatus> RunProgram(const std::string& path, const std::vector<std::string>& args,
                                    const OutputSink& on_output) {
  auto input = InheritableCopy(GetStdHandle(STD_INPUT_HANDLE));
  auto error = InheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  if (!input) return std::unexpected(input.error());
  if (!error) return std::unexpected(error.error());
  if (!on_output) {
    auto output = InheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE));
    if (!output) return std::unexpected(output.error());
    auto process = Start(path, args, {input->get(), output->get(), error->get()}, 0);
    if (!process) return std::unexpected(process.error());
    return Wait(*process, path);
  }
  auto pipe = MakeOutputPipe();
  if (!pipe) return std::unexpected(pipe.error());
  auto process = Start(path, args, {input->get(), pipe->write.get(), error->get()}, 0);
  if (!process) return std::unexpected(process.error());
  return DrainAndWait(*process, *pipe, path, on_output);
}

base::Result<CapturedRun> RunProgramCaptured(const std::string& path,
                                             const std::vector<std::string>& args,
                                             std::size_t max_output) {
  auto null = OpenNullDevice();
  if (!null) return std::unexpected(null.error());
  auto pipe = MakeOutputPipe();
  if (!pipe) return std::unexpected(pipe.error());
  auto process = Start(path, args, {null->get(), pipe->write.get(), pipe->write.get()}, 0);
  if (!process) return std::unexpected(process.error());
  CapturedRun run;
  auto status = DrainAndWait(*process, *pipe, path, [&](std::string_view chunk) {
    run.output.append(chunk.substr(0, max_output - run.output.size()));
  });
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

base::Result<ExitStatus> RunProgramQuiet(const std::string& path,
                                         const std::vector<std::string>& args) {
  auto null = OpenNullDevice();
  if (!null) return std::unexpected(null.error());
  auto process = Start(path, args, {null->get(), null->get(), null->get()}, 0);
  if (!process) return std::unexpected(process.error());
  return Wait(*process, path);
}

base::Result<int> StartDetached(const std::string& path, const std::vector<std::string>& args) {
  auto null = OpenNullDevice();
  if (!null) return std::unexpected(null.error());
  auto process = Start(path, args, {null->get(), null->get(), null->get()},
                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  if (!process) return std::unexpected(process.error());
  return static_cast<int>(GetProcessId(process->get()));
}

base::Result<int> StartSharingOutput(const std::string& path,
                                     const std::vector<std::string>& args) {
  auto null = OpenNullDevice();
  auto output = InheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE));
  auto error = InheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  if (!null) return std::unexpected(null.error());
  if (!output) return std::unexpected(output.error());
  if (!error) return std::unexpected(error.error());
  // Our console stays its console; a group of its own keeps a Ctrl-C meant for the shell from it.
  auto process =
      Start(path, args, {null->get(), output->get(), error->get()}, CREATE_NEW_PROCESS_GROUP);
  if (!process) return std::unexpected(process.error());
  return static_cast<int>(GetProcessId(process->get()));
}

base::Result<int> StartInNewConsole(const std::string& path, const std::vector<std::string>& args) {
  auto process = Start(path, args, {}, CREATE_NEW_CONSOLE);
  if (!process) return std::unexpected(process.error());
  return static_cast<int>(GetProcessId(process->get()));
}

base::Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return SystemError("path of this program");
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);  // cut short: the path is longer
  }
}

base::Status WriteStandardOutput(std::string_view data) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      return SystemError("write standard output");
    }
    data.remove_prefix(n);
  }
  return base::Ok();
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Access denied: it exists but belongs to someone else.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace velto::platform
