#include "platform/paths.h"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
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
  fs::create_symlink("bin/velto", dir / "real" / "velto");
  const fs::path real = fs::canonical(dir.path()) / "real" / "bin" / "velto";
  for (const fs::path& path : {dir / "linked" / "bin" / "velto", dir / "linked" / "velto", dir / "real" / ".." / "linked" / "velto"}) {
    EXPECT_EQ(ResolveSymlinks(path.string()).value_or("failed"), real.string()) << path;
  }
}

TEST(TempDir, TakesTMPDIRWithoutTrailingSeparatorsElseTmp) {
  const std::pair<std::string, std::string> cases[] = {
      {"/var/velto-tmp", "/var/velto-tmp"}, {"/var/velto-tmp//", "/var/velto-tmp"}, {"/", "/"}, {"", "/tmp"}};
  for (const auto& [tmpdir, want] : cases) {
    test_support::ScopedEnv env("TMPDIR", tmpdir);
    EXPECT_EQ(TempDir().value(), want) << "TMPDIR=" << tmpdir;
  }
}

// A file size limit makes the system refuse the write part way, the way a full disk does; the
// half-written file must not stay behind.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // Past the limit the write fails instead of the signal ending the test.
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  sighandler_t previous_handler_;
};

TEST(WriteNewFile, AFailedWriteLeavesNothingBehind) {
  const test_support::TempDir dir;
  std::string error;
  {
    FileSizeLimit limit(4096);
    auto path = WriteNewFile(dir.path().string(), "velto-", ".xml", std::string(64 * 1024, 'x'));
    ASSERT_FALSE(path);
    error = path.error().text();
  }
  EXPECT_TRUE(error.starts_with("write " + (dir / "velto-").string())) << error;
  EXPECT_TRUE(error.ends_with(".xml: file too large")) << error;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CreateNewDirectory, TheFolderIsTheOwnersOnly) {
  const test_support::TempDir dir;
  auto path = CreateNewDirectory(dir.path().string(), "velto-update-");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(fs::status(*path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(SetFileMode, SetsTheBitsAsGivenWhateverTheUmask) {
  const test_support::TempDir dir;
  const std::string file = dir.Write("velto", "program").string();
  ASSERT_TRUE(SetFileMode(file, 0755));
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(SetFileMode((dir / "missing").string(), 0755).error().text(),
            "chmod " + (dir / "missing").string() + ": no such file or directory");
}

}  // namespace
}  // namespace velto::platform
