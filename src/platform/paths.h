#pragma once
// The user's home directory and the few file operations the per-user state needs: private
// directories, whole-file reads, and writes that never leave a half-written file behind.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// USERPROFILE on Windows, HOME elsewhere; fails when the variable is unset or empty.
base::Result<std::string> HomeDir();

// dir and name joined by one separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// path cleaned lexically: repeated separators, "." elements and ".." after a name removed, no
// trailing separator (a root keeps its own). On Windows both separators count and the result uses
// backslashes. An empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The directory part of path, cleaned ("." when there is none), and its last element.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// path with its symbolic links resolved; fails when a part of it does not exist.
base::Result<std::string> ResolveSymlinks(const std::string& path);

// Whether something that is not a directory exists at path.
bool IsNonDirectory(const std::string& path);

// The user's directory for temporary files: TMPDIR (else /tmp) here, the system's temporary
// directory (GetTempPathW) on Windows; without a trailing separator.
base::Result<std::string> TempDir();

// Creates a new file in dir named prefix, a random decimal number and suffix (never one that
// exists), writes data to it in one write and closes it. When the write or the close fails the
// file is removed again. Returns its path.
base::Result<std::string> WriteNewFile(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix, std::string_view data);

// Creates path and every missing parent, each readable by the owner only (0700). An existing
// directory is left as it is; an existing file in the way fails with "mkdir <path>: ...".
base::Status CreateDirectories(const std::string& path);

// CreateDirectories, then a directory of ours that others can read or enter is made owner-only
// again (0700): the state it holds is private even when an older version or the user loosened it.
// On Windows the profile's access list already keeps other users out.
base::Status CreatePrivateDirectory(const std::string& path);

// The whole content of path. A missing file fails with ErrorKind::NotFound.
base::Result<std::string> ReadFile(const std::string& path);

// Replaces path with data, readable and writable by the owner only (0600). The data goes to a
// temporary file in the same directory first and is renamed over path once complete, so a
// reader sees either the old content or the new, and a failure leaves the old file untouched.
base::Status WriteFileAtomic(const std::string& path, std::string_view data);

// Deletes the file at path; errors read "remove <path>: ...". A missing file fails with
// ErrorKind::NotFound.
base::Status RemoveFile(const std::string& path);

// Folders and files that other programs of the desktop read (a Start Menu entry), made with the
// permissions given instead of owner-only ones; the umask still applies. Windows has no modes:
// there the access list inherited from the parent folder applies.

// CreateDirectories with mode for every folder it makes.
base::Status CreateDirectoriesWithMode(const std::string& path, unsigned mode);

// Creates path (with mode) or truncates it, and writes data; an existing file keeps its mode.
base::Status WriteFileWithMode(const std::string& path, std::string_view data, unsigned mode);

struct DirectoryEntry {
  std::string name;
  std::uint64_t size = 0;  // as the system reports it; for a link, the link's own
};

// The entries of dir, without "." and "..". An entry whose information cannot be read (removed
// while listing, no permission) is left out; a folder that cannot be listed fails.
base::Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& dir);

// Creates a new folder in dir named prefix followed by a random decimal number, owner-only (0700
// here; on Windows it inherits the access list of dir). Never one that exists already, so in a
// directory others share (the temporary one) never one planted there by someone else. Returns its
// path.
base::Result<std::string> CreateNewDirectory(const std::string& dir, std::string_view prefix);

// Sets the permission bits of the file at path. Windows has only the read-only attribute: it is
// set exactly when mode lacks the owner's write bit (0200).
base::Status SetFileMode(const std::string& path, unsigned mode);

// Installed programs: replaced whole while they may be running, and folders removed with what they
// hold.

// Two paths name the same folder when they are equal once cleaned (CleanPath) and once letter case
// is folded (Unicode simple case folding), on every system: the install folder is recognised the
// same way wherever the program was started from.
bool SameFolder(std::string_view a, std::string_view b);

// Replaces path with data. The data goes to a new file beside path first (with mode), which is
// renamed over path once complete, so path always holds the whole old file or the whole new one.
// Where path cannot be replaced (a running program on Windows) it is renamed to aside first,
// replacing a file there, and the new file takes its place. Errors read "write <path>: ..." and,
// when the old file can be neither replaced nor moved aside, "write <path> (in use, and could not
// be moved aside): rename ...". Nothing of the new file stays behind on failure.
base::Status ReplaceFileWhole(const std::string& path, std::string_view data, unsigned mode,
                              const std::string& aside);

// Renames from to to, replacing a file at to; errors read "rename <from> <to>: ...".
base::Status RenameReplacing(const std::string& from, const std::string& to);

// Creates the file path with mode and writes data to it, failing when anything exists there: a
// symbolic link planted at path in a shared directory is never followed. A failed write removes the
// file again.
base::Status CreateNewFile(const std::string& path, std::string_view data, unsigned mode);

// Deletes path, and for a folder everything below it; symbolic links (junctions on Windows) are
// deleted, never followed. A path that does not exist counts as deleted. Every entry is tried; the
// first failure ("remove <path>: ...") is returned.
base::Status RemoveAll(const std::string& path);

}  // namespace velto::platform
