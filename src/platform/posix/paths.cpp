/*
 * Carries out path, file and directory operations with POSIX calls and returns failures as Status
 * or Result values. Functions that create a new file follow one order: open, WriteAll, an explicit
 * Close whose result is checked, and Keep last, so an early return lets TemporaryFile delete the
 * partial file. WriteFileAtomic adds a sync before the close and a rename before Keep. RemoveAll
 * passes its path to RemoveEntry, which walks a tree through open folder descriptors and carries
 * the first failure along.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/path_syntax.h"
#include "platform/fresh_name.h"
#include "platform/posix/path_error.h"
#include "platform/posix/socket.h"

namespace velto::platform {
namespace {

using base::Ok;
using base::Result;
using base::Status;

// Owns one descriptor and closes it at the end of the scope. Copying is off because two owners
// would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now; for a written file the result is the last word on whether the data is stored.
  int Close() {
    // fd_ is -1 from here on, so the destructor's call after an explicit Close does nothing.
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

// stat follows links, so a link to a directory counts as one.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // A write may be short, so the loop goes on with what is left until nothing is.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Makes a completed rename survive a crash of the machine, not only of the program.
void SyncDirectory(const std::string& dir) {
  // A failure is not reported: by now the rename has already taken effect.
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Removes a file being written unless it is kept: renamed into place, or handed over whole.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  // The empty path left behind tells the destructor that there is nothing to delete.
  std::string Keep() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

}  // namespace

Result<std::uint32_t> internal::RandomNumber() {
  std::uint32_t number = 0;
  // A failed call returns -1, which becomes the largest unsigned value in this comparison and so
  // enters the loop. An interrupted call is simply repeated.
  while (::getrandom(&number, sizeof number, 0) != sizeof number) {
    if (errno != EINTR) return base::Failf("random number: {}", sock::ErrorText(errno));
  }
  return number;
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // An empty value counts as unset, since joining onto it would give a path relative to the
  // current directory.
  if (home == nullptr || *home == '\0') return base::Fail("$HOME is not defined");
  return std::string(home);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // An empty dir gets no separator, so the result stays relative: "" and "a" give "a", "/" and "a"
  // give "/a", "x" and "a" give "x/a".
  if (!path.empty() && path.back() != kPathSeparator) path += kPathSeparator;
  path += name;
  return path;
}

// Creates missing parents first, by recursion, each with the same mode. Directories that already
// exist keep the mode they have, and a path that names something else fails with ENOTDIR.
Status CreateDirectoriesWithMode(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Ok() : PathError("mkdir", path, ENOTDIR);
  }
  // The parent is everything before the last element (trailing separators skipped).
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  // For "/a/b/" end is now 3 and the parent is "/a". For "/a" it is 1 and for "a" it is 0: the
  // parent is the root or the current directory, and the recursion stops.
  if (end > 1) {
    if (auto parent = CreateDirectoriesWithMode(path.substr(0, end - 1), mode); !parent)
      return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved first, because the stat call in IsDirectory may overwrite errno.
    const int code = errno;
    // Someone else may have created it in the meantime.
    if (IsDirectory(path)) return Ok();
    return PathError("mkdir", path, code);
  }
  return Ok();
}

std::string CleanPath(std::string_view path) {
  return path_syntax::Clean(path, path_syntax::Style::Posix);
}
std::string DirName(std::string_view path) {
  return path_syntax::Dir(path, path_syntax::Style::Posix);
}
std::string BaseName(std::string_view path) {
  return path_syntax::Base(path, path_syntax::Style::Posix);
}

Result<std::string> ResolveSymlinks(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (resolved == nullptr) return PathError("resolve", path, errno);
  return std::string(resolved.get());
}

// False for a missing path as well as for a directory; a link is judged by what it points to.
bool IsNonDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An empty TMPDIR counts as unset. Trailing slashes are dropped, but a lone "/" stays:
// "/var/tmp//" gives "/var/tmp".
Result<std::string> TempDir() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Result<std::string> WriteNewFile(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix, std::string_view data) {
  return internal::CreateUnderFreshName(
      dir, prefix, suffix, "create", [&](const std::string& path) -> Result<bool> {
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
          // False stands for a name already in use, kept apart from errors that another name would
          // not cure.
          if (errno == EEXIST) return false;
          return PathError("create", path, errno);
        }
        // Set up only after the open has succeeded, so a file that someone else created under this
        // name is not deleted.
        TemporaryFile file(path);
        if (auto written = WriteAll(fd.get(), data, file.path()); !written)
          return std::unexpected(written.error());
        if (fd.Close() != 0) return PathError("close", file.path(), errno);
        file.Keep();
        return true;
      });
}

Status CreateDirectories(const std::string& path) { return CreateDirectoriesWithMode(path, 0700); }

Status CreatePrivateDirectory(const std::string& path) {
  if (auto created = CreateDirectories(path); !created) return created;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  // An existing directory may be open to others: 0755 leaves 055 under the mask and is set to
  // 0700, while 0700 leaves 0 and needs no change.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return PathError("chmod", path, errno);
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  std::string content;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    // Only a read of zero bytes ends the file. Its size is not asked for beforehand, so a file
    // that grows meanwhile is still read to its end.
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  // The temporary file lies beside the target, because rename works only within one file system.
  // Readers of path see either the old content or the whole new one.
  std::string name = path + ".tmp-XXXXXX";
  FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));  // created with mode 0600
  if (fd.get() < 0) return PathError("create", name, errno);
  TemporaryFile temporary(std::move(name));
  if (auto written = WriteAll(fd.get(), data, temporary.path()); !written) return written;
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return PathError("sync", temporary.path(), errno);
  if (fd.Close() != 0) return PathError("close", temporary.path(), errno);
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
    return base::Failf("rename {} {}: {}", temporary.path(), path, sock::ErrorText(errno));
  }
  temporary.Keep();
  const std::size_t slash = path.rfind('/');
  // The directory that holds path: "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
  SyncDirectory(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  return Ok();
}

// Unlike in RemoveAll, a missing file is an error here, of kind NotFound.
Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return Ok();
}

// Empties and rewrites an existing file in place; mode matters only when the open creates the
// file.
Status WriteFileWithMode(const std::string& path, std::string_view data, unsigned mode) {
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return PathError("create", path, errno);
  if (auto written = WriteAll(fd.get(), data, path); !written) return written;
  if (fd.Close() != 0) return PathError("close", path, errno);
  return Ok();
}

Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) return PathError("open", dir, errno);
  std::vector<DirectoryEntry> entries;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each turn because fstatat below may have set it.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that cannot be examined, such as one deleted since it was read, is left out. A link
    // is listed with its own size, not its target's.
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size)});
  }
  if (errno != 0) return PathError("read", dir, errno);
  return entries;
}

Result<std::string> CreateNewDirectory(const std::string& dir, std::string_view prefix) {
  return internal::CreateUnderFreshName(dir, prefix, "", "mkdir",
                                        [](const std::string& path) -> Result<bool> {
                                          // mkdir is itself the test for a free name, so no other
                                          // process can slip in between a check and the creation.
                                          if (::mkdir(path.c_str(), 0700) == 0) return true;
                                          if (errno == EEXIST) return false;
                                          return PathError("mkdir", path, errno);
                                        });
}

// Unlike a mode given at creation, this one is not reduced by the umask.
Status SetFileMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return PathError("chmod", path, errno);
  return Ok();
}

// Installed programs and the folders that hold them.
namespace {

// Deeper folders than this are not ours: a tree made on purpose to exhaust the stack is refused.
constexpr int kMaxRemoveDepth = 256;

// Keeps the first failure of many.
void NoteFailure(Status& first, Status failure) {
  // first tests true while it still holds success, so later failures are dropped.
  if (first) first = std::move(failure);
}

// Deletes name in the open folder parent (shown as path): a file or link at once, a folder once its
// entries are gone. The folder is opened through parent without following a link put in its place.
void RemoveEntry(int parent, const std::string& name, const std::string& path, int depth,
                 Status& first) {
  // Tried before anything else, so a link is removed itself and its target stays untouched. An
  // entry that is already gone counts as removed.
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return;
  // Linux answers EISDIR for a folder and POSIX names EPERM; other codes are final.
  if (errno != EISDIR && errno != EPERM)
    return NoteFailure(first, PathError("remove", path, errno));
  // The top entry has depth 0, so folders at depths 0 to 255 are opened and one at 256 is refused.
  if (depth >= kMaxRemoveDepth) {
    return NoteFailure(first,
                       base::Failf("remove {}: more than {} folders deep", path, kMaxRemoveDepth));
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NoteFailure(first, PathError("remove", path, errno));
  // Once this succeeds the stream owns fd and closedir closes it; on failure fd must be closed by
  // hand.
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(fd), ::closedir);
  if (!folder) {
    ::close(fd);
    return NoteFailure(first, PathError("remove", path, errno));
  }
  // Names first, deletions after: entries removed while the folder is read may hide others.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  for (const std::string& entry_name : names) {
    // The entry is reached through this folder's descriptor, and path serves only for messages. A
    // failure does not stop the loop, so the other entries are still deleted.
    RemoveEntry(::dirfd(folder.get()), entry_name, JoinPath(path, entry_name), depth + 1, first);
  }
  // Each level of the recursion keeps one descriptor open until here; the removal below needs only
  // parent.
  folder.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    NoteFailure(first, PathError("remove", path, errno));
  }
}

}  // namespace

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Failf("rename {} {}: {}", from, to, sock::ErrorText(errno));
  }
  return Ok();
}

// Refuses to replace anything: O_EXCL fails for an existing name, even a dangling link. If writing
// or closing fails, the new file is deleted again.
Status CreateNewFile(const std::string& path, std::string_view data, unsigned mode) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(mode)));
  if (fd.get() < 0) return PathError("create", path, errno);
  TemporaryFile file(path);
  if (auto written = WriteAll(fd.get(), data, path); !written) return written;
  if (fd.Close() != 0) return PathError("close", path, errno);
  file.Keep();
  return Ok();
}

Status RemoveAll(const std::string& path) {
  Status first = Ok();
  // AT_FDCWD makes a relative path count from the current directory. A missing path ends in Ok,
  // since RemoveEntry accepts ENOENT.
  RemoveEntry(AT_FDCWD, path, path, 0, first);
  return first;
}

}  // namespace velto::platform
