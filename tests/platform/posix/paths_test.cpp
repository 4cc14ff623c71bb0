/*
 * Checks the POSIX path and file functions against the real file system. Apart from the TMPDIR
 * cases, each test builds a temporary directory of its own, calls the function and then compares
 * the state on disk as well as the returned value or error text. The two tests of failing writes
 * lower the process's file size limit in an inner block, copy the error text out of it and do
 * their remaining checks once the limit is lifted. Expected error texts are put together from the
 * test's own paths, so a change of wording in the platform code fails here.
 */
#include "platform/paths.h"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

TEST(ResolveSymlinks, FollowsEveryLinkOnTheWay) {
  const test_support::TempDir dir;
  const fs::path file = dir.Write("real/bin/velto", "x");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  // The target is relative, so it counts from the link's own folder: real/velto leads to
  // real/bin/velto.
  fs::create_symlink("bin/velto", dir / "real" / "velto");
  // The temporary directory may itself lie behind a link, which ResolveSymlinks follows too, so
  // the expected path starts from its canonical form.
  const fs::path real = fs::canonical(dir.path()) / "real" / "bin" / "velto";
  // One path has a link in the middle, one goes through two links (linked/velto to real/velto to
  // real/bin/velto), and one adds a ".." step.
  for (const fs::path& path : {dir / "linked" / "bin" / "velto", dir / "linked" / "velto",
                               dir / "real" / ".." / "linked" / "velto"}) {
    EXPECT_EQ(ResolveSymlinks(path.string()).value_or("failed"), real.string()) << path;
  }
}

TEST(TempDir, TakesTMPDIRWithoutTrailingSeparatorsElseTmp) {
  // Both slashes of "/var/velto-tmp//" go, but "/" must survive as the root instead of being
  // stripped to nothing. An empty value gives /tmp.
  const std::pair<std::string, std::string> cases[] = {{"/var/velto-tmp", "/var/velto-tmp"},
                                                       {"/var/velto-tmp//", "/var/velto-tmp"},
                                                       {"/", "/"},
                                                       {"", "/tmp"}};
  for (const auto& [tmpdir, want] : cases) {
    test_support::ScopedEnv env("TMPDIR", tmpdir);
    // This is the platform function under test, not the helper class test_support::TempDir.
    EXPECT_EQ(TempDir().value(), want) << "TMPDIR=" << tmpdir;
  }
}

// A file size limit makes the system refuse the write part way, the way a full disk does; the
// half-written file must not stay behind.
class FileSizeLimit {
 public:
  // The limit and the signal handler belong to the whole process, so keep the object's scope down
  // to the call that has to fail.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // Past the limit the write fails instead of the signal ending the test.
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Starting from a copy keeps the hard limit as it was. Only the soft limit is lowered, because
    // a process without privileges could not raise a lowered hard limit again.
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // The limit goes back before the signal handler does, so no write can meet the low limit with
  // the signal active again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  // A copy would restore the limit and the handler a second time, at a moment of its own.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  sighandler_t previous_handler_;
};

TEST(WriteNewFile, AFailedWriteLeavesNothingBehind) {
  const test_support::TempDir dir;
  // Kept outside the block so the text checks run without the limit, which also applies to the
  // test's own output when that goes to a file.
  std::string error;
  {
    FileSizeLimit limit(4096);
    // 65536 bytes against a limit of 4096: the file can be created and begun, but not finished.
    auto path = WriteNewFile(dir.path().string(), "velto-", ".xml", std::string(64 * 1024, 'x'));
    ASSERT_FALSE(path);
    error = path.error().text();
  }
  // The function picks the middle of the file name itself, so only the start and the end of the
  // message can be compared.
  EXPECT_TRUE(error.starts_with("write " + (dir / "velto-").string())) << error;
  EXPECT_TRUE(error.ends_with(".xml: file too large")) << error;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CreateNewDirectory, TheFolderIsTheOwnersOnly) {
  const test_support::TempDir dir;
  auto path = CreateNewDirectory(dir.path().string(), "velto-update-");
  ASSERT_TRUE(path) << path.error().text();
  // Masks out the owner's bits: the test demands that group and others have none, and leaves the
  // owner's open.
  EXPECT_EQ(fs::status(*path).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

TEST(SetFileMode, SetsTheBitsAsGivenWhateverTheUmask) {
  const test_support::TempDir dir;
  const std::string file = dir.Write("velto", "program").string();
  // A umask cuts down the mode a file is created with, for example 0755 to 0700 under 077, but it
  // does not affect chmod.
  ASSERT_TRUE(SetFileMode(file, 0755));
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(SetFileMode((dir / "missing").string(), 0755).error().text(),
            "chmod " + (dir / "missing").string() + ": no such file or directory");
}

// The new program never reaches the destination half-written: a write the system refuses part way
// leaves the old program whole and nothing of the new one.
TEST(ReplaceFileWhole, AFailedWriteLeavesTheOldProgramWhole) {
  const test_support::TempDir dir;
  const fs::path program = dir.Write("velto", "old program");
  std::string error;
  {
    FileSizeLimit limit(4096);
    auto replaced = ReplaceFileWhole(program.string(), std::string(64 * 1024, 'x'), 0755,
                                     program.string() + ".old");
    ASSERT_FALSE(replaced);
    error = replaced.error().text();
  }
  // The outer "write" names the program being replaced, the inner one the file actually being
  // written, whose name is the program's plus a dot and more.
  EXPECT_TRUE(error.starts_with("write " + program.string() + ": write " + program.string() + "."))
      << error;
  EXPECT_TRUE(error.ends_with(": file too large")) << error;
  EXPECT_EQ(test_support::ReadFile(program), "old program");
  // The one entry left is the old program, so neither the partly written file nor a ".old" copy
  // remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "something of the new program stayed behind";
}

TEST(ReplaceFileWhole, TheNewProgramHasTheModeGiven) {
  const test_support::TempDir dir;
  const fs::path program = dir.Write("velto", "old program");
  // A mode different from the one asked for, so a replacement that took over the old file's mode
  // would be noticed.
  fs::permissions(program, static_cast<fs::perms>(0600));
  ASSERT_TRUE(ReplaceFileWhole(program.string(), "new program", 0755, program.string() + ".old"));
  EXPECT_EQ(fs::status(program).permissions(), static_cast<fs::perms>(0755));
}

// The relaunched uninstaller is written to a shared temporary directory, where anyone may have put
// a link by that name, pointing at a file of the user's or at one yet to be made.
TEST(CreateNewFile, NeverWritesThroughAPlantedLink) {
  const test_support::TempDir dir;
  const fs::path target = dir.Write("precious", "precious");
  const fs::path missing_target = dir / "made-through-the-link";
  // The second link dangles. A plain create would follow it and make the target, so it has to be
  // refused as an existing file just like the first.
  for (const fs::path& pointed : {target, missing_target}) {
    const fs::path link = dir / "velto-uninstall";
    // Removes the link of the round before, not its target; in the first round there is nothing to
    // remove.
    fs::remove(link);
    fs::create_symlink(pointed, link);
    const auto created = CreateNewFile(link.string(), "program", 0755);
    ASSERT_FALSE(created) << pointed;
    EXPECT_EQ(created.error().text(), "create " + link.string() + ": file exists");
  }
  EXPECT_EQ(test_support::ReadFile(target), "precious");
  EXPECT_FALSE(fs::exists(missing_target));
}

TEST(RemoveAll, RemovesLinksButNeverWhatTheyPointAt) {
  const test_support::TempDir dir;
  const fs::path outside = dir.Write("outside/file", "keep");
  const fs::path folder = dir / "veltora";
  test_support::WriteFile(folder / "velto", "program");
  fs::create_directory_symlink(dir / "outside", folder / "folder-link");
  fs::create_symlink(outside, folder / "file-link");
  // Here the link is the argument itself, whereas the two above are met while walking the folder.
  const fs::path link_to_folder = dir / "link-to-outside";
  fs::create_directory_symlink(dir / "outside", link_to_folder);

  ASSERT_TRUE(RemoveAll(folder.string()));
  ASSERT_TRUE(RemoveAll(link_to_folder.string()));
  EXPECT_FALSE(fs::exists(folder));
  // Asks about the link itself; exists() would follow it and answer for the target.
  EXPECT_FALSE(fs::is_symlink(link_to_folder));
  EXPECT_EQ(test_support::ReadFile(outside), "keep");
}

TEST(RemoveAll, RefusesATreeDeeperThanAnyOfOursAndRemovesTheRest) {
  const test_support::TempDir dir;
  fs::path deepest = dir / "veltora";
  // 300 levels exceed the limit of 256 named in the error. One-letter names add only two
  // characters per level, so the depth is the obstacle and not the length of the path.
  for (int i = 0; i < 300; ++i) deepest /= "d";
  fs::create_directories(deepest);
  test_support::WriteFile(dir / "veltora" / "velto", "program");
  const auto removed = RemoveAll((dir / "veltora").string());
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().text().find(": more than 256 folders deep"), std::string::npos)
      << removed.error().text();
  // The refusal does not stop the rest of the removal: the file beside the deep branch is gone
  // although the call reports an error.
  EXPECT_FALSE(fs::exists(dir / "veltora" / "velto"));
}

}  // namespace
}  // namespace velto::platform
