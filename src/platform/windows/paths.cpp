/*
 * Carries out file and folder operations through the Windows API. Paths come in as narrow strings,
 * are widened for the system calls, and failures go back as a Result or Status, many built by
 * PathError, which marks a missing path as NotFound. The functions that write a file pass its data
 * through WriteAll and then close it explicitly, because closing can fail too. RemoveAll walks a
 * tree by way of RemoveEntry, which lists each real folder with ListDirectory and deletes what it
 * held before the folder itself. Error codes live in the calling thread's last error, so they are
 * read before another system call can replace them. The one piece of state kept between calls is
 * the atomic counter in UniqueSuffix.
 */
#include "platform/paths.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/environment.h"
#include "platform/path_syntax.h"
#include "platform/fresh_name.h"
#include "platform/windows/path_error.h"
#include "platform/windows/text.h"

namespace velto::platform {
namespace {

using base::Ok;
using base::Result;
using base::Status;

// Owns a handle from CreateFileW, which reports failure as INVALID_HANDLE_VALUE, so that value
// alone means empty. Unlike a plain closing destructor, Close tells the caller whether closing
// worked.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool Close() {
    // Emptied before the call, so a second Close or the destructor never closes the same handle
    // again. Closing an empty one counts as success.
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    return handle == INVALID_HANDLE_VALUE || CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

// Windows accepts both characters between path components.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Removes the temporary file unless it has been moved into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::wstring path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) DeleteFileW(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::wstring& path() const { return path_; }
  // Clears the path, which disarms the destructor and leaves path() empty. Call it only after the
  // last step that can fail.
  void Keep() { path_.clear(); }

 private:
  std::wstring path_;
};

// Writes all of data, or returns the first error; path serves only for the message. Empty data
// succeeds without a system call.
Status WriteAll(HANDLE file, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so a larger size would be cut off by the cast: 4 GiB would
    // become 0. In pieces of at most 1 GiB, 5 GiB takes at least five writes.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    if (!WriteFile(file, data.data(), chunk, &n, nullptr))
      return PathError("write", path, GetLastError());
    // Advances by what was really written, which may be less than the chunk.
    data.remove_prefix(n);
  }
  return Ok();
}

// Closes a FindFirstFileW search.
struct FindCloser {
  // Search handles must go to FindClose; CloseHandle is not for them.
  void operator()(HANDLE handle) const { FindClose(handle); }
};

// The process id keeps running processes apart and the atomic counter keeps threads and repeated
// calls apart: process 4120 gets ".tmp-4120-0", then ".tmp-4120-1".
std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  return fmt::format(".tmp-{}-{}", GetCurrentProcessId(), counter++);
}

// What GetFinalPathNameByHandleW reports, as the path users write: "\\?\C:\x" is "C:\x",
// "\\?\UNC\server\share" is "\\server\share".
std::wstring WithoutLongPathPrefix(std::wstring path) {
  // The prefix is eight characters long; cutting only seven keeps its last backslash, and the one
  // added in front makes the pair that starts a share path. This test has to come first, since the
  // shorter prefix below matches these paths too.
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\" + path.substr(7);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

}  // namespace

Result<std::uint32_t> internal::RandomNumber() {
  std::uint32_t number = 0;
  // The null algorithm handle is allowed only together with the flag that picks the system's
  // preferred generator.
  const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&number), sizeof number,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // The call returns its status instead of setting the last error. Failure statuses are negative
  // as signed numbers, so the cast makes the hexadecimal text show the plain bits.
  if (!BCRYPT_SUCCESS(status))
    return base::Failf("random number: status {:#x}", static_cast<unsigned long>(status));
  return number;
}

// An empty value is refused like a missing one, because JoinPath on an empty folder would give a
// relative path.
Result<std::string> HomeDir() {
  auto profile = GetEnvironment("USERPROFILE");
  if (!profile || profile->empty()) return base::Fail("%userprofile% is not defined");
  return *profile;
}

// Adds a separator only where one is needed: "C:\" and "a" give "C:\a". An empty dir returns name
// alone, so a relative name stays relative. The name is not examined.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && !IsSeparator(path.back())) path += kPathSeparator;
  path += name;
  return path;
}

std::string CleanPath(std::string_view path) {
  return path_syntax::Clean(path, path_syntax::Style::Windows);
}
std::string DirName(std::string_view path) {
  return path_syntax::Dir(path, path_syntax::Style::Windows);
}
std::string BaseName(std::string_view path) {
  return path_syntax::Base(path, path_syntax::Style::Windows);
}

// Opening follows the links, and the system is then asked for the name of what was opened. The
// path must therefore exist; a missing one is NotFound.
Result<std::string> ResolveSymlinks(const std::string& path) {
  // No access asked for: only the name is read. Folders open only with backup semantics.
  FileHandle file(CreateFileW(Widen(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return PathError("resolve", path, GetLastError());
  // A first guess. For a result of 300 characters the first call returns 301, the size with the
  // terminating null; the buffer grows to that, and the second call returns 300, which is less
  // than 301 and so complete.
  std::wstring resolved(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(file.get(), resolved.data(), static_cast<DWORD>(resolved.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return PathError("resolve", path, GetLastError());
    const bool complete = n < resolved.size();
    resolved.resize(n);  // the length when complete, else the size needed
    if (complete) return Narrow(WithoutLongPathPrefix(std::move(resolved)));
  }
}

// False for a folder and also when the attributes cannot be read, so false does not prove that a
// folder is there. A link is judged by its own attributes, not by its target's.
bool IsNonDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The system's temporary folder, without the trailing separator that GetTempPathW puts on it. The
// buffer grows the same way as in ResolveSymlinks.
Result<std::string> TempDir() {
  std::wstring dir(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD n = GetTempPathW(static_cast<DWORD>(dir.size()), dir.data());
    if (n == 0) return base::Failf("temporary folder: {}", SystemMessage(GetLastError()));
    const bool complete = n < dir.size();
    dir.resize(n);  // the length when complete, else the size needed
    if (complete) break;
  }
  // A drive's root ("C:\") keeps its separator.
  while (dir.size() > 1 && IsSeparator(static_cast<char>(dir.back())) &&
         dir[dir.size() - 2] != L':')
    dir.pop_back();
  return Narrow(dir);
}

Result<std::string> WriteNewFile(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix, std::string_view data) {
  return internal::CreateUnderFreshName(
      dir, prefix, suffix, "create", [&](const std::string& path) -> Result<bool> {
        FileHandle file(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
          const DWORD code = GetLastError();
          // A name already taken is reported as false, apart from real errors, which end up in the
          // Result's error.
          if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
          return PathError("create", path, code);
        }
        // Declared only once the file has been created here, so a file that already had this name
        // is never deleted. It is destroyed before file is, hence the explicit Close below.
        TemporaryFile created(Widen(path));
        auto written = WriteAll(file.get(), data, path);
        // Closed before anything else: a file open without shared delete access cannot be removed.
        const DWORD close_error = file.Close() ? ERROR_SUCCESS : GetLastError();
        // A write error takes precedence over a close error. Either return deletes the incomplete
        // file through created.
        if (!written) return std::unexpected(written.error());
        if (close_error != ERROR_SUCCESS) return PathError("close", path, close_error);
        created.Keep();
        return true;
      });
}

// Creates path and its missing parents, parents first. A folder that exists is success; anything
// else under that name is an error.
Status CreateDirectories(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Ok()
                                                        : PathError("mkdir", path, ERROR_DIRECTORY);
  }
  // Finds the parent by skipping trailing separators and then the last name. For "C:\a\b" end goes
  // from 6 to 5, and the parent is the first 4 characters, "C:\a"; there end stops at 3, right
  // after "C:\", and the recursion ends. A bare relative name brings end to 0 and has no parent to
  // create.
  std::size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  // "C:\" and "\\server\share\" are roots that exist or not; never create them.
  if (end > 1 && path[end - 2] != ':') {
    if (auto parent = CreateDirectories(path.substr(0, end - 1)); !parent) return parent;
  }
  // The profile folder's access list, inherited by everything below it, already keeps other users
  // out.
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    // Saved first, because IsDirectory makes a system call that can replace it. If someone else
    // created the folder since the check at the top, the goal is reached all the same.
    const DWORD code = GetLastError();
    if (IsDirectory(wide)) return Ok();
    return PathError("mkdir", path, code);
  }
  return Ok();
}

// Sets no access list of its own; the folder takes what it inherits from its parent.
Status CreatePrivateDirectory(const std::string& path) { return CreateDirectories(path); }

// Reads the whole file into memory. Full sharing lets others write, rename or delete the file
// while it is being read.
Result<std::string> ReadFile(const std::string& path) {
  FileHandle file(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return PathError("open", path, GetLastError());
  std::string content;
  char buffer[16 * 1024];
  while (true) {
    DWORD n = 0;
    // The leading :: selects the Windows function; without it the name would mean the function
    // being defined here.
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
      return PathError("read", path, GetLastError());
    // A successful read of zero bytes is the end of the file, so an empty file gives an empty
    // string.
    if (n == 0) return content;
    content.append(buffer, n);
  }
}

// Writes the data to a new file beside path and renames it over path, so a reader finds the old
// contents or the new, not a half-written mix. Being in the same folder, the temporary file needs
// no move between volumes.
Status WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string name = path + UniqueSuffix();
  FileHandle file(CreateFileW(Widen(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return PathError("create", name, GetLastError());
  TemporaryFile temporary(Widen(name));
  if (auto written = WriteAll(file.get(), data, name); !written) return written;
  // The data must reach the disk before the rename; otherwise a power loss could leave the final
  // name on a file whose contents never arrived.
  if (!FlushFileBuffers(file.get())) return PathError("sync", name, GetLastError());
  // Must come before the rename: the file was opened without sharing, and Windows will not move it
  // while that handle is open.
  if (!file.Close()) return PathError("close", name, GetLastError());
  if (!MoveFileExW(temporary.path().c_str(), Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Failf("rename {} {}: {}", name, path, SystemMessage(GetLastError()));
  }
  temporary.Keep();
  return Ok();
}

// Handles files only and is strict: a missing file is a NotFound error and a read-only one fails,
// whereas RemoveAll accepts the first and clears the attribute for the second.
Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return PathError("remove", path, GetLastError());
  return Ok();
}

// The mode is ignored; access follows from the parent folder.
Status CreateDirectoriesWithMode(const std::string& path, unsigned) {
  return CreateDirectories(path);
}

// Ignores the mode and overwrites in place: an existing file is emptied on opening, so a failure
// midway leaves it incomplete. WriteFileAtomic is the one that keeps the old contents until the
// new ones are ready.
Status WriteFileWithMode(const std::string& path, std::string_view data, unsigned) {
  FileHandle file(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return PathError("create", path, GetLastError());
  if (auto written = WriteAll(file.get(), data, path); !written) return written;
  if (!file.Close()) return PathError("close", path, GetLastError());
  return Ok();
}

// Lists one level, in the order the system reports it, with names relative to dir. Any error
// discards the entries gathered so far.
Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& dir) {
  WIN32_FIND_DATAW found{};
  const HANDLE first = FindFirstFileExW(Widen(JoinPath(dir, "*")).c_str(), FindExInfoBasic, &found,
                                        FindExSearchNameMatch, nullptr, 0);
  if (first == INVALID_HANDLE_VALUE) return PathError("open", dir, GetLastError());
  std::unique_ptr<void, FindCloser> search(first);
  std::vector<DirectoryEntry> entries;
  do {
    const std::wstring_view name = found.cFileName;
    // In a do-while loop continue jumps to the condition, so the next entry is still fetched.
    if (name == L"." || name == L"..") continue;
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. Widening before the
    // shift keeps the high half from being lost.
    const std::uint64_t size = (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
    entries.push_back({Narrow(name), size});
  } while (FindNextFileW(first, &found));
  // FindNextFileW returns false both at the end and on failure, and only the last error tells them
  // apart. No other system call may come between the loop and this line.
  if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES)
    return PathError("read", dir, code);
  return entries;
}

// CreateDirectoryW fails on a name that exists, so true means that this very call made the folder.
Result<std::string> CreateNewDirectory(const std::string& dir, std::string_view prefix) {
  return internal::CreateUnderFreshName(
      dir, prefix, "", "mkdir", [](const std::string& path) -> Result<bool> {
        if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return true;
        if (const DWORD code = GetLastError(); code != ERROR_ALREADY_EXISTS)
          return PathError("mkdir", path, code);
        return false;
      });
}

// Only the owner's write bit matters, and it maps to the read-only attribute: 0644 clears it, 0444
// sets it. The other bits are ignored.
Status SetFileMode(const std::string& path, unsigned mode) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathError("chmod", path, GetLastError());
  const DWORD wanted = (mode & 0200) != 0 ? attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}
                                          : attributes | FILE_ATTRIBUTE_READONLY;
  if (wanted != attributes && !SetFileAttributesW(wide.c_str(), wanted)) {
    return PathError("chmod", path, GetLastError());
  }
  return Ok();
}

// Installed programs and the folders that hold them.
namespace {

// Deeper folders than this are not ours: a tree made on purpose to exhaust the stack is refused.
constexpr int kMaxRemoveDepth = 256;

// Keeps the first failure of many.
void NoteFailure(Status& first, Status failure) {
  // A Status is true while it holds success, so once a failure is stored later ones are dropped.
  if (first) first = std::move(failure);
}

// Deletes the file or (empty) folder; the read-only attribute, which keeps Windows from deleting
// either, is cleared when it is in the way. Returns the system's error code, 0 on success.
DWORD Delete(const std::wstring& path, bool folder) {
  const auto remove = [&] {
    return folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  };
  if (remove()) return ERROR_SUCCESS;
  // Read before GetFileAttributesW, which could replace it. This original code is also what the
  // caller gets when the read-only attribute is not the cause or cannot be cleared.
  const DWORD code = GetLastError();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (code != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return code;
  }
  if (!SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) return code;
  return remove() ? ERROR_SUCCESS : GetLastError();
}

// Deletes path: a file or a link (a junction, a folder link) at once, a folder once its entries
// are gone.
void RemoveEntry(const std::string& path, int depth, Status& first) {
  // Failures go into first and do not stop the walk, so as much as possible is removed.
  const std::wstring wide = Widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    // An entry that is already gone is what the caller wanted, so it is no failure.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
      NoteFailure(first, PathError("remove", path, code));
    return;
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Links to folders carry the directory attribute too. Not descending into them keeps their
  // targets' contents untouched and prevents endless cycles; only the link itself is deleted
  // below.
  if (folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // The starting path has depth 0, so folders at depths 0 to 255 are opened and one at depth 256
    // is refused.
    if (depth >= kMaxRemoveDepth) {
      return NoteFailure(
          first, base::Failf("remove {}: more than {} folders deep", path, kMaxRemoveDepth));
    }
    auto entries = ListDirectory(path);
    if (!entries) return NoteFailure(first, std::unexpected(entries.error()));
    for (const DirectoryEntry& entry : *entries)
      RemoveEntry(JoinPath(path, entry.name), depth + 1, first);
  }
  // If an entry inside could not be removed, this fails because the folder is not empty;
  // NoteFailure drops that error, and first keeps the real cause.
  const DWORD code = Delete(wide, folder);
  if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
    NoteFailure(first, PathError("remove", path, code));
}

}  // namespace

// Replaces an existing file at to. Copying is not allowed for, so a move to another volume fails
// instead of turning into a slow, interruptible copy.
Status RenameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Failf("rename {} {}: {}", from, to, SystemMessage(GetLastError()));
  }
  return Ok();
}

// No modes here: the access list inherited from the folder applies.
Status CreateNewFile(const std::string& path, std::string_view data, unsigned) {
  // A link at path is a name that exists, so creating fails on it instead of opening its target.
  FileHandle file(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // Returns before created exists, so whatever already holds the name stays in place.
  if (!file.valid()) return PathError("create", path, GetLastError());
  TemporaryFile created(Widen(path));
  auto written = WriteAll(file.get(), data, path);
  // Closed before anything else: a file open without shared delete access cannot be removed.
  const DWORD close_error = file.Close() ? ERROR_SUCCESS : GetLastError();
  if (!written) return written;
  if (close_error != ERROR_SUCCESS) return PathError("close", path, close_error);
  created.Keep();
  return Ok();
}

// Removes path and everything below it; a path that does not exist is success. After a failure the
// rest is still tried, and the first error is returned.
Status RemoveAll(const std::string& path) {
  Status first = Ok();
  RemoveEntry(path, 0, first);
  return first;
}

}  // namespace velto::platform
