#include "platform/process.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velto::platform {
namespace {

TEST(FindProgram, FindsAProgramOnTheSearchPath) {
  auto sh = FindProgram("sh");
  ASSERT_TRUE(sh) << sh.error().text();
  EXPECT_TRUE(std::filesystem::path(*sh).is_absolute() || sh->find('/') != std::string::npos) << *sh;
  EXPECT_EQ(FindProgram(*sh).value(), *sh);
}

TEST(FindProgram, ReportsAMissingProgram) {
  auto missing = FindProgram("velto-no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::NotFound));
  EXPECT_EQ(missing.error().text(), "velto-no-such-program: executable file not found in $PATH");
}

TEST(FindProgram, SkipsAFileThatIsNotExecutable) {
  const test_support::TempDir dir;
  const auto path = dir.Write("velto-not-a-program", "#!/bin/sh\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(FindProgram(path.string()));
}

// Only absolute entries count: an empty one or "." would pick up a program planted in whatever
// directory the agent runs in.
TEST(FindProgram, IgnoresRelativeSearchPathEntries) {
  namespace fs = std::filesystem;
  const test_support::TempDir temp;
  const fs::path& dir = temp.path();
  for (const fs::path name : {"velto-planted", "bin/velto-planted"}) {
    fs::permissions(temp.Write(name, "#!/bin/sh\n"), fs::perms::owner_all);
  }
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  for (const std::string& path : {std::string(":/nonexistent"), std::string("."), std::string("bin"), std::string("/nonexistent:")}) {
    test_support::ScopedEnv search_path("PATH", path);
    EXPECT_FALSE(FindProgram("velto-planted")) << "PATH=" << path;
  }
  test_support::ScopedEnv search_path("PATH", (dir / "bin").string());
  EXPECT_EQ(FindProgram("velto-planted").value(), (dir / "bin" / "velto-planted").string());
  fs::current_path(previous);
}

struct RunCase {
  std::string script;
  std::string output;
  std::string status;
};

TEST(RunProgram, HandsOverTheOutputAndTheExitStatus) {
  const std::string sh = FindProgram("sh").value();
  const std::vector<RunCase> cases = {
      {"printf 'a b'; printf '\\n%s' \"$0\"", "a b\nx", "exit status 0"},
      {"exit 7", "", "exit status 7"},
      {"printf partial; kill -KILL $$", "partial", "signal: killed"},
      {"printf '%s|' \"$@\"", "two words||", "exit status 0"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.script);
    std::string output;
    auto status = RunProgram(sh, {"-c", c.script, "x", "two words", ""},
                             [&](std::string_view chunk) { output += chunk; });
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(status->Text(), c.status);
    EXPECT_EQ(status->success(), c.status == "exit status 0");
  }
}

TEST(RunProgram, WaitsForOutputFromEveryHolderOfThePipe) {
  std::string output;
  auto status = RunProgram(FindProgram("sh").value(), {"-c", "(sleep 0.1; printf late) & printf early"},
                           [&](std::string_view chunk) { output += chunk; });
  ASSERT_TRUE(status);
  EXPECT_EQ(output, "earlylate");
}

TEST(RunProgram, ReportsAProgramThatCannotStart) {
  auto status = RunProgram("/nonexistent/ssh", {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "start /nonexistent/ssh: no such file or directory");
}

}  // namespace
}  // namespace velto::platform
