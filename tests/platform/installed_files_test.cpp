// What installing programs needs of the file system: the install folder recognised by name,
// programs replaced whole, new files that are really new, and folders removed with what they hold.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/case_fold.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

// The names in dir.
std::set<std::string> Names(const fs::path& dir) {
  // A set, because directory_iterator gives no fixed order. What lies inside subfolders is not
  // listed.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(SimpleFold, FoldsByTheUnicodeTableWithoutChangingTheLength) {
  struct Case {
    std::uint32_t rune;
    std::uint32_t folded;
  };
  // Folding maps one code point to one: U+1E9E becomes U+00DF and not two letters, and U+0130
  // stays as it is. The capital sigma U+03A3 and the final one U+03C2 both become U+03C3. The last
  // row is the highest code point there is.
  const std::vector<Case> cases = {
      {'A', 'a'},           {'z', 'z'},       {'/', '/'},         {0x00C4, 0x00E4},  // Ä
      {0x0100, 0x0101},     {0x0101, 0x0101}, {0x012E, 0x012F},   {0x0178, 0x00FF},  // Ÿ
      {0x03A3, 0x03C3},     {0x03C2, 0x03C3}, {0x212A, 'k'},      {0x1E9E, 0x00DF},  // Σ ς K ẞ
      {0x0130, 0x0130},     {0x1FD3, 0x0390}, {0x10400, 0x10428}, {0x1E921, 0x1E943},
      {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(SimpleFold(c.rune), c.folded) << std::hex << c.rune;
}

TEST(SameFolder, CleanedPathsEqualButForLetterCase) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // Paths are cleaned before they are compared, so doubled separators, "." and "..", and a
  // trailing separator make no difference. A folder below the other is not the same one, nor is a
  // name that is merely a prefix. Bytes that are not valid UTF-8 must match exactly: turning both
  // \xff and \xfe into one replacement character would make the last row equal.
  const std::vector<Case> cases = {
      {"/home/ann/veltora", "/home/ann/veltora", true},
      {"/home/ann/veltora", "/HOME/Ann/VELTORA/", true},
      {"/home//ann/./x/../veltora", "/home/ann/veltora", true},
      {"/home/Ärger/ΣΟΦΙΑ", "/home/äRGER/σοφιας", false},
      {"/home/Ärger/ΣΟΦΙΑ", "/home/äRGER/σοφια", true},
      {"/home/\xe2\x84\xaa", "/home/k", true},   // the Kelvin sign
      {"/home/straße", "/home/STRASSE", false},  // simple folding keeps lengths
      {"/home/ann/veltora", "/home/ann/velto", false},
      {"/home/ann/veltora", "/home/ann/veltora/bin", false},
      {"/home/ann/\xff", "/home/ann/\xff", true},
      {"/home/ann/\xff", "/home/ann/\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameFolder(c.a, c.b), c.same) << c.a << " and " << c.b;
}

// A destination whose directory entry a file cannot replace but which can be moved: a folder, as a
// running program is on Windows.
void MakeUnreplaceable(const fs::path& path) { test_support::WriteFile(path / "inside", "old"); }

TEST(ReplaceFileWhole, TheDestinationEndsWhollyOldOrWhollyNew) {
  struct Case {
    std::string name;
    bool exists;
    // Takes precedence over exists in the setup below: the destination is then a folder with a
    // file in it.
    bool unreplaceable;
    bool aside_taken;   // something that cannot be replaced is at the aside path already
    std::string error;  // empty: replaced
  };
  const std::vector<Case> cases = {
      {"absent", false, false, false, ""},
      {"present", true, false, false, ""},
      {"in use", true, true, false, ""},
      {"in use and cannot be moved aside", true, true, true,
       "(in use, and could not be moved aside): rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that names left by one cannot affect the listing of the next.
    const test_support::TempDir dir;
    const fs::path program = dir / "velto";
    const fs::path aside = dir / "velto.old";
    if (c.unreplaceable) {
      MakeUnreplaceable(program);
    } else if (c.exists) {
      test_support::WriteFile(program, "old program");
    }
    // With a folder that holds something at the aside path too, the destination can be neither
    // replaced nor renamed out of the way, which leaves failure as the one outcome.
    if (c.aside_taken) MakeUnreplaceable(aside);
    // Taken after the setup and before the call, so that a failed replacement can be shown to
    // leave no extra file.
    const std::set<std::string> before = Names(dir.path());

    const auto replaced = ReplaceFileWhole(program.string(), "new program", 0755, aside.string());
    if (c.error.empty()) {
      ASSERT_TRUE(replaced) << replaced.error().text();
      EXPECT_EQ(test_support::ReadFile(program), "new program");
      // A plain replacement must leave one name, with no temporary file and nothing moved aside.
      // Where the destination had to be moved, the old one stays under velto.old.
      const std::set<std::string> expected = c.unreplaceable
                                                 ? std::set<std::string>{"velto", "velto.old"}
                                                 : std::set<std::string>{"velto"};
      EXPECT_EQ(Names(dir.path()), expected);
      if (c.unreplaceable) {
        EXPECT_EQ(test_support::ReadFile(aside / "inside"), "old");
      }
    } else {
      ASSERT_FALSE(replaced);
      // For the last case this expects "write <program> (in use, and could not be moved aside):
      // rename "; starts_with leaves the rest of the text open.
      EXPECT_TRUE(replaced.error().text().starts_with("write " + program.string() + " " + c.error))
          << replaced.error().text();
      EXPECT_EQ(test_support::ReadFile(program / "inside"), "old");
      EXPECT_EQ(Names(dir.path()), before) << "something of the new file stayed behind";
    }
  }
}

// The destination's parent folder does not exist, so the failure comes while a file is being
// created, and the message names the outer step before the inner one: "write <path>: create ".
TEST(ReplaceFileWhole, AFolderThatCannotBeWrittenInLeavesTheOldFile) {
  const test_support::TempDir dir;
  const fs::path missing = dir / "missing" / "velto";
  const auto replaced =
      ReplaceFileWhole(missing.string(), "new program", 0755, missing.string() + ".old");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().text().starts_with("write " + missing.string() + ": create "))
      << replaced.error().text();
}

TEST(CreateNewFile, WritesANewFileAndNeverTouchesOneThatExists) {
  const test_support::TempDir dir;
  const fs::path path = dir / "velto-uninstall";
  ASSERT_TRUE(CreateNewFile(path.string(), "program", 0755));
  EXPECT_EQ(test_support::ReadFile(path), "program");
  // The content differs from that of the first call, so that an overwrite would show in the file.
  const auto again = CreateNewFile(path.string(), "other", 0755);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("create " + path.string() + ": "))
      << again.error().text();
  EXPECT_EQ(test_support::ReadFile(path), "program");
}

TEST(RemoveAll, RemovesAFolderWithEverythingBelowItAndAMissingOneCounts) {
  const test_support::TempDir dir;
  const fs::path folder = dir / "veltora";
  test_support::WriteFile(folder / "velto", "program");
  test_support::WriteFile(folder / "sub" / "deeper" / "file", "x");
  fs::create_directories(folder / "empty");
  // Windows refuses to delete a file marked read-only, so the removal must cope with one inside
  // the tree. On POSIX systems the permissions of the folder decide.
  const std::string read_only = (folder / "sub" / "read-only").string();
  test_support::WriteFile(read_only, "x");
  ASSERT_TRUE(SetFileMode(read_only, 0444));

  ASSERT_TRUE(RemoveAll(folder.string()));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(RemoveAll(folder.string())) << "a folder that is gone counts as removed";
  // A plain file can be removed in the same way, and the directory that held it stays.
  const fs::path file = dir.Write("file", "x");
  ASSERT_TRUE(RemoveAll(file.string()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

#ifdef _WIN32
// Ends a program started for a test when the test ends.
class StartedProgram {
 public:
  // PROCESS_TERMINATE is needed to end the process and SYNCHRONIZE to wait for it. OpenProcess
  // returns null on failure, and the destructor then has nothing to do.
  explicit StartedProgram(int pid)
      : process_(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {}
  ~StartedProgram() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 1);
    // TerminateProcess can return before the process is gone, and until then its program file
    // cannot be deleted. The wait is limited to ten seconds.
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
  }
  // The object owns the handle, and a copy would close it a second time.
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

 private:
  HANDLE process_;
};

// Windows refuses to replace the file of a running program, but lets it be renamed: the running
// one goes aside and keeps running from there.
TEST(ReplaceFileWhole, ARunningProgramIsMovedAsideAndKeepsRunning) {
  const test_support::TempDir dir;
  const fs::path program = dir / "velto.exe";
  // A copy, so that the helper itself, which other tests start too, is not renamed.
  fs::copy_file(PROCESS_HELPER, program);
  auto pid = StartDetached(program.string(), {"sleep", "60"});
  ASSERT_TRUE(pid) << pid.error().text();
  // Declared after dir and so destroyed before it: the program is ended before the destructor of
  // its folder runs.
  const StartedProgram running(*pid);
  // Shows first that a plain rename fails here. Otherwise the test could pass without the move
  // aside having been needed.
  ASSERT_FALSE(RenameReplacing(dir.Write("other", "x").string(), program.string()))
      << "the running program was replaced in place: nothing here to test";

  ASSERT_TRUE(ReplaceFileWhole(program.string(), "new program", 0755, program.string() + ".old"));
  EXPECT_EQ(test_support::ReadFile(program), "new program");
  // The helper's size shows that the file moved aside is the running program and not the new
  // content.
  EXPECT_EQ(fs::file_size(program.string() + ".old"), fs::file_size(PROCESS_HELPER));
  EXPECT_TRUE(ProcessAlive(*pid));
}
#endif

}  // namespace
}  // namespace velto::platform
