/*
 * Checks path handling on two levels. The path_syntax functions work on text in the style given,
 * so the POSIX and Windows tables both run on either system; the platform functions are then
 * compared with them in the style of the system built for. The remaining tests use real temporary
 * directories to check resolving paths, creating files and folders under new names, and file
 * modes, with the error kind or the start of the message where a call must fail.
 */
#include "platform/paths.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path_syntax.h"
#include "support/temp_dir.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using path_syntax::Style;

struct SyntaxCase {
  Style style;
  std::string path;
  std::string want;
};

constexpr Style kPosix = Style::Posix;
constexpr Style kWindows = Style::Windows;

#ifdef _WIN32
// The style that CleanPath, DirName and BaseName must follow in this build.
constexpr Style kOwnStyle = kWindows;
#else
constexpr Style kOwnStyle = kPosix;
#endif

// The Windows rows keep the volume, a drive or \\host\share, in front and clean the rest. A drive
// without a separator after it is relative, so in "c:abc\..\..\.\.\..\def" the first ".." removes
// abc and the other two stay, giving "c:..\..\def". No ".." climbs out of \\host\share, and three
// leading separators do not begin a host name.
TEST(PathSyntax, Clean) {
  // A ".." removes the name before it. In "abc/../../././../def" the first one removes abc, and
  // the other two have nothing to remove and stay, giving "../../def". Directly below a root they
  // are dropped instead, so "/../abc" is "/abc". A path with nothing left becomes ".". In the
  // POSIX style a backslash is an ordinary character of a name.
  const std::vector<SyntaxCase> cases = {
      {kPosix, "", "."},
      {kPosix, "abc/def", "abc/def"},
      {kPosix, ".", "."},
      {kPosix, "../..", "../.."},
      {kPosix, "/", "/"},
      {kPosix, "//abc//def//", "/abc/def"},
      {kPosix, "abc/./def/.", "abc/def"},
      {kPosix, "abc/def/../ghi/../jkl", "abc/jkl"},
      {kPosix, "abc/def/../..", "."},
      {kPosix, "abc/def/../../..", ".."},
      {kPosix, "/abc/def/../../..", "/"},
      {kPosix, "/../abc", "/abc"},
      {kPosix, "abc/../../././../def", "../../def"},
      {kPosix, "abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {kPosix, "a\\b\\..", "a\\b\\.."},
      {kWindows, "", "."},
      {kWindows, "a/b\\c/", "a\\b\\c"},
      {kWindows, "/", "\\"},
      {kWindows, "\\..\\a", "\\a"},
      {kWindows, "c:", "c:."},
      {kWindows, "c:\\", "c:\\"},
      {kWindows, "C:/Program Files//velto/./", "C:\\Program Files\\velto"},
      {kWindows, "c:\\abc\\def\\..\\..", "c:\\"},
      {kWindows, "c:\\..\\abc", "c:\\abc"},
      {kWindows, "c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {kWindows, "\\\\host\\share", "\\\\host\\share"},
      {kWindows, "\\\\host\\share\\", "\\\\host\\share\\"},
      {kWindows, "//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {kWindows, "\\\\host\\share\\foo\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
      {kWindows, "\\\\host", "\\\\host"},
      {kWindows, "\\\\\\a\\", "\\a"},
      {kWindows, "\\\\.\\C:\\a\\..\\..\\b", "\\\\.\\C:\\b"},
      // A relative path must not turn into one on a drive.
      {kWindows, "a\\..\\c:", ".\\c:"},
      {kWindows, "a/../c:/x", ".\\c:\\x"},
      {kWindows, "ab:c", "ab:c"},
  };
  for (const SyntaxCase& c : cases) {
    EXPECT_EQ(path_syntax::Clean(c.path, c.style), c.want)
        << c.path << (c.style == kWindows ? " on Windows" : "");
  }
}

TEST(PathSyntax, DirAndBase) {
  struct Case {
    Style style;
    std::string path;
    std::string dir;
    std::string base;
  };
  // Dir cleans what stands before the last separator, while Base drops trailing separators and
  // then takes the last name. So "x/" gives x for both, and "a//b/../c.x" gives a and c.x. The
  // volume does not count as a name: Base of "c:\" or of "\\host\share" is a lone separator.
  const std::vector<Case> cases = {
      {kPosix, "", ".", "."},
      {kPosix, ".", ".", "."},
      {kPosix, "/", "/", "/"},
      {kPosix, "////", "/", "/"},
      {kPosix, "/.", "/", "."},
      {kPosix, "/foo", "/", "foo"},
      {kPosix, "x/", "x", "x"},
      {kPosix, "abc", ".", "abc"},
      {kPosix, "a//b/../c.x", "a", "c.x"},
      {kPosix, "/usr/bin/velto", "/usr/bin", "velto"},
      {kPosix, "a\\b", ".", "a\\b"},
      {kWindows, "c:\\", "c:\\", "\\"},
      {kWindows, "c:", "c:.", "\\"},
      {kWindows, "c:.", "c:.", "."},
      {kWindows, "c:\\a\\b", "c:\\a", "b"},
      {kWindows, "c:a\\b\\c", "c:a\\b", "c"},
      {kWindows, "C:/Users/ann/velto.exe", "C:\\Users\\ann", "velto.exe"},
      {kWindows, "a/b\\c", "a\\b", "c"},
      {kWindows, "\\\\host\\share", "\\\\host\\share", "\\"},
      {kWindows, "\\\\host\\share\\", "\\\\host\\share\\", "\\"},
      {kWindows, "\\\\host\\share\\a", "\\\\host\\share\\", "a"},
      {kWindows, "//host/share/a/b", "\\\\host\\share\\a", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.style == kWindows ? " on Windows" : ""));
    EXPECT_EQ(path_syntax::Dir(c.path, c.style), c.dir);
    EXPECT_EQ(path_syntax::Base(c.path, c.style), c.base);
  }
}

TEST(Paths, CleanDirAndBaseFollowThisSystemsRules) {
  // The inputs mix the forms of both systems, so that the wrong style would change a result:
  // "C:/a//b/../c" becomes "C:\a\c" by the Windows rules and "C:/a/c" by the POSIX ones.
  for (const std::string path : {"C:/a//b/../c", "\\\\host\\share\\x", "/usr//lib/", ""}) {
    EXPECT_EQ(CleanPath(path), path_syntax::Clean(path, kOwnStyle)) << path;
    EXPECT_EQ(DirName(path), path_syntax::Dir(path, kOwnStyle)) << path;
    EXPECT_EQ(BaseName(path), path_syntax::Base(path, kOwnStyle)) << path;
  }
}

TEST(Paths, TempDirIsADirectoryWithoutATrailingSeparator) {
  auto dir = TempDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_TRUE(fs::is_directory(*dir)) << *dir;
  EXPECT_NE(dir->back(), kPathSeparator) << *dir;
}

TEST(Paths, IsNonDirectory) {
  const test_support::TempDir dir;
  EXPECT_TRUE(IsNonDirectory(dir.Write("file", "x").string()));
  EXPECT_FALSE(IsNonDirectory(dir.path().string()));
  // A missing path gives false as well, so false alone does not mean that a directory is there.
  EXPECT_FALSE(IsNonDirectory((dir / "missing").string()));
}

TEST(ResolveSymlinks, AnExistingPathNamesTheSameFileAndAMissingOneFails) {
  const test_support::TempDir dir;
  const fs::path file = dir.Write("file", "x");
  auto resolved = ResolveSymlinks(file.string());
  ASSERT_TRUE(resolved) << resolved.error().text();
  // Compared as files and not as text, because the temporary directory may itself be reached
  // through a link and then resolves to another path.
  EXPECT_TRUE(fs::equivalent(*resolved, file)) << *resolved;
  EXPECT_EQ(BaseName(*resolved), "file");

  const std::string missing = (dir / "missing" / "file").string();
  auto failed = ResolveSymlinks(missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(base::ErrorKind::NotFound));
  EXPECT_TRUE(failed.error().text().starts_with("resolve " + missing + ": "))
      << failed.error().text();
}

TEST(WriteNewFile, EachCallMakesAFileOfItsOwn) {
  const test_support::TempDir dir;
  // The length is given because the text holds a zero byte, at which a plain C string would end: 4
  // + 1 + 10 = 15 bytes.
  const std::string data("task\0definition", 15);
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    auto path = WriteNewFile(dir.path().string(), "velto-task-", ".xml", data);
    ASSERT_TRUE(path) << path.error().text();
    // DirName gives a cleaned path, so the expected one is cleaned too.
    EXPECT_EQ(DirName(*path), CleanPath(dir.path().string()));
    const std::string name = BaseName(*path);
    ASSERT_TRUE(name.starts_with("velto-task-") && name.ends_with(".xml")) << name;
    // 11 is the length of "velto-task-", and 15 is that plus the 4 of ".xml", so what remains is
    // the number between them. The check above ensures that the name is long enough for the
    // subtraction.
    const std::string number = name.substr(11, name.size() - 15);
    EXPECT_TRUE(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
        << name;
    EXPECT_EQ(test_support::ReadFile(*path), data);
    paths.push_back(*path);
  }
  // Both calls had the same arguments, so the number alone keeps the two files apart.
  EXPECT_NE(paths[0], paths[1]);
}

TEST(WriteNewFile, AMissingDirectoryIsNotFound) {
  const test_support::TempDir dir;
  const std::string missing = (dir / "missing").string();
  auto path = WriteNewFile(missing, "velto-", ".txt", "data");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Is(base::ErrorKind::NotFound));
  // The message names the full path that was tried. Its number cannot be known here, so the
  // comparison stops after the prefix.
  EXPECT_TRUE(path.error().text().starts_with("create " + missing + kPathSeparator + "velto-"))
      << path.error().text();
}

TEST(CreateNewDirectory, EachCallMakesAnEmptyFolderOfItsOwnAndAMissingParentIsNotFound) {
  const test_support::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    auto path = CreateNewDirectory(dir.path().string(), "velto-update-");
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(DirName(*path), CleanPath(dir.path().string()));
    // Everything after the prefix must be the number, as a folder is given no suffix.
    const std::string number = BaseName(*path).substr(std::string_view("velto-update-").size());
    EXPECT_TRUE(BaseName(*path).starts_with("velto-update-")) << *path;
    EXPECT_TRUE(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
        << *path;
    EXPECT_TRUE(fs::is_directory(*path) && fs::is_empty(*path)) << *path;
    paths.push_back(*path);
  }
  EXPECT_NE(paths[0], paths[1]);
  const std::string missing = (dir / "missing").string();
  auto failed = CreateNewDirectory(missing, "velto-update-");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(base::ErrorKind::NotFound));
  EXPECT_TRUE(failed.error().text().starts_with("mkdir " + JoinPath(missing, "velto-update-")))
      << failed.error().text();
}

TEST(SetFileMode, TheOwnersWriteBitDecidesWhetherTheFileCanBeWritten) {
  const test_support::TempDir dir;
  const std::string file = dir.Write("velto", "program").string();
  ASSERT_TRUE(SetFileMode(file, 0555));
  // The owner's write bit alone is compared, because Windows has just a read-only attribute to
  // express it and cannot hold the other bits of the mode.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  ASSERT_TRUE(SetFileMode(file, 0755));
  EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  auto missing = SetFileMode((dir / "missing").string(), 0755);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::NotFound));
}

}  // namespace
}  // namespace velto::platform
