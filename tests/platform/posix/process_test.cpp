#include "platform/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/account.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

TEST(FindProgram, FindsAProgramOnTheSearchPath) {
  auto sh = FindProgram("sh");
  ASSERT_TRUE(sh) << sh.error().text();
  EXPECT_TRUE(std::filesystem::path(*sh).is_absolute() || sh->find('/') != std::string::npos)
      << *sh;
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
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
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
  for (const std::string& path : {std::string(":/nonexistent"), std::string("."),
                                  std::string("bin"), std::string("/nonexistent:")}) {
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
  auto status =
      RunProgram(FindProgram("sh").value(), {"-c", "(sleep 0.1; printf late) & printf early"},
                 [&](std::string_view chunk) { output += chunk; });
  ASSERT_TRUE(status);
  EXPECT_EQ(output, "earlylate");
}

// Every way of starting a program reports one that cannot start in the same words.
TEST(RunProgram, ReportsAProgramThatCannotStart) {
  const test_support::TempDir dir;
  const std::string not_executable = dir.Write("velto-not-a-program", "#!/bin/sh\n").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nonexistent/ssh", "start /nonexistent/ssh: no such file or directory"},
      {not_executable, "start " + not_executable + ": permission denied"},
  };
  for (const auto& [path, text] : cases) {
    EXPECT_EQ(RunProgram(path, {}).error().text(), text);
    EXPECT_EQ(RunProgramCaptured(path, {}).error().text(), text);
    EXPECT_EQ(RunProgramQuiet(path, {}).error().text(), text);
    EXPECT_EQ(StartDetached(path, {}).error().text(), text);
  }
}

// Orphaned descendants of the test become its children while this lives (the test is their
// subreaper), so the test tells a running one from an ended one, and every one it adopted is
// killed and reaped on every way out.
class OrphanAdopter {
 public:
  OrphanAdopter() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphanAdopter() {
    for (const int pid : adopted_) ::kill(pid, SIGKILL);
    while (!adopted_.empty()) Wait(adopted_.back(), 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  OrphanAdopter(const OrphanAdopter&) = delete;
  OrphanAdopter& operator=(const OrphanAdopter&) = delete;

  // The id a program wrote (a number alone on its line), adopted; 0 when there is none.
  int Adopt(std::string_view output) {
    output = base::TrimSpace(output);
    int pid = 0;
    const auto [end, error] = std::from_chars(output.data(), output.data() + output.size(), pid);
    if (error != std::errc() || end != output.data() + output.size() || pid <= 0) return 0;
    adopted_.push_back(pid);
    return pid;
  }
  // Whether the adopted process still runs; one that ended is reaped.
  bool Running(int pid) { return Wait(pid, WNOHANG) == 0; }
  // True when the test has no child left, adopted or its own; reaps one that has ended.
  static bool NoChildren() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }
  // Kills the adopted process and reaps it; false when it was not ours to reap.
  bool Kill(int pid) {
    ::kill(pid, SIGKILL);
    return Wait(pid, 0) == pid;
  }

 private:
  // waitpid's answer: pid once reaped, 0 while it runs, -1 when it is no child of ours.
  pid_t Wait(int pid, int options) {
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid, nullptr, options)) < 0 && errno == EINTR) {
    }
    if (reaped != 0) std::erase(adopted_, pid);
    return reaped;
  }

  std::vector<int> adopted_;
};

struct CapturedCase {
  std::string script;
  std::size_t max_output;
  std::string output;
  std::string status;
};

TEST(RunProgramCaptured, BothOutputStreamsInOrderUpToTheLimit) {
  const std::string zeros(1000000, '\0');
  const std::vector<CapturedCase> cases = {
      {"printf a; printf b >&2; printf c; exit 3", 100, "abc", "exit status 3"},
      {"readlink /proc/$$/fd/0; [ /proc/$$/fd/1 -ef /proc/$$/fd/2 ] && echo one pipe", 100,
       "/dev/null\none pipe\n", "exit status 0"},
      // The rest is read and dropped: the program neither blocks nor dies writing it.
      {"printf start; head -c 1000000 /dev/zero; printf end >&2", 5, "start", "exit status 0"},
      {"printf start; head -c 1000000 /dev/zero; printf end >&2", 1000008, "start" + zeros + "end",
       "exit status 0"},
      {"printf start; head -c 1000000 /dev/zero; printf end >&2", 1000007, "start" + zeros + "en",
       "exit status 0"},
      {"printf partial; kill -KILL $$", 100, "partial", "signal: killed"},
  };
  for (const CapturedCase& c : cases) {
    SCOPED_TRACE(c.script + " up to " + std::to_string(c.max_output));
    auto run = RunProgramCaptured(FindProgram("sh").value(), {"-c", c.script}, c.max_output);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->output, c.output);
    EXPECT_EQ(run->status.Text(), c.status);
  }
}

// The program's background child closed its copies of the output streams: no other descriptor of
// the pipe went with it, so the run ends with the program.
TEST(RunProgramCaptured, EndsWithTheProgramWhileItsBackgroundChildLivesOn) {
  OrphanAdopter adopter;
  auto run = RunProgramCaptured(FindProgram("sh").value(),
                                {"-c", "sleep 60 </dev/null >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(run) << run.error().text();
  const int pid = adopter.Adopt(run->output);
  ASSERT_GT(pid, 0) << run->output;
  EXPECT_TRUE(adopter.Running(pid));
}

TEST(RunProgramQuiet, TheStandardStreamsAreTheNullDevice) {
  const test_support::TempDir dir;
  const fs::path streams = dir / "streams";
  auto status = RunProgramQuiet(
      FindProgram("sh").value(),
      {"-c", "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat >\"$0\"; echo out; exit 4",
       streams.string()});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->Text(), "exit status 4");
  EXPECT_EQ(test_support::ReadFile(streams), "/dev/null\n/dev/null\n/dev/null\n");
}

// The descriptors a process has open and what each one names; one closed while listed is left out.
std::map<int, std::string> OpenDescriptors(int pid) {
  std::map<int, std::string> open;
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    const std::string name = entry.path().filename().string();
    int fd = -1;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (!error && parsed == std::errc() && end == name.data() + name.size())
      open[fd] = target.string();
  }
  return open;
}

// What a freshly started program keeps open once its loader has closed the libraries it read.
std::map<int, std::string> SettledDescriptors(int pid, const std::map<int, std::string>& expected) {
  std::map<int, std::string> open = OpenDescriptors(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open = OpenDescriptors(pid);
  }
  return open;
}

// The helper, run with its output captured, starts a long sleeper of its own detached and ends: the
// run ends with it, so the sleeper holds nothing of the pipe.
TEST(StartDetached, TheProgramOutlivesUsInAProcessGroupOfItsOwnWithNothingOfOurs) {
  OrphanAdopter adopter;
  auto run = RunProgramCaptured(PROCESS_HELPER, {"detach", PROCESS_HELPER, "sleep", "60"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(run->status.success()) << run->status.Text() << ": " << run->output;
  const int pid = adopter.Adopt(run->output);
  ASSERT_GT(pid, 0) << run->output;

  EXPECT_TRUE(adopter.Running(pid));
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe"),
            fs::canonical(PROCESS_HELPER));
  EXPECT_EQ(::getsid(pid), ::getsid(0));  // the logon session's stand-in is kept
  EXPECT_EQ(::getpgid(pid), pid);
  const std::map<int, std::string> null_streams = {
      {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  EXPECT_EQ(SettledDescriptors(pid, null_streams), null_streams);

  ASSERT_TRUE(adopter.Kill(pid));
  EXPECT_FALSE(ProcessAlive(pid));
}

// The process made for a program that cannot start is reaped within the start: nothing is left
// for the system (here: the test) to reap.
TEST(StartDetached, AProgramThatCannotStartLeavesNoProcess) {
  OrphanAdopter adopter;
  ASSERT_FALSE(StartDetached("/nonexistent/velto", {}));
  EXPECT_TRUE(adopter.NoChildren());
}

// The helper starts a shell and ends; the shell says, on the helper's standard output and error,
// what its standard input is, its process group and its id. The run ends only once the shell has
// let go of the helper's output, so the shell had it.
TEST(StartSharingOutput, TheProgramSpeaksOnOurOutputFromAGroupOfItsOwn) {
  OrphanAdopter adopter;
  const std::string script = "readlink /proc/$$/fd/0; cut -d' ' -f5 /proc/$$/stat; echo $$ >&2";
  auto run = RunProgramCaptured(PROCESS_HELPER, {"share", FindProgram("sh").value(), "-c", script});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(run->status.success()) << run->status.Text() << ": " << run->output;
  // The helper's line and the shell's come in either order.
  std::multiset<std::string> lines;
  for (std::string_view rest = run->output; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    lines.emplace(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  ASSERT_EQ(lines.count("/dev/null"), 1u) << run->output;
  lines.erase("/dev/null");
  ASSERT_EQ(lines.size(), 3u) << run->output;
  const std::string pid = *lines.begin();
  EXPECT_EQ(lines.count(pid), 3u) << "the started id, its group and the shell's own id differ: "
                                  << run->output;
  EXPECT_GT(adopter.Adopt(pid), 0) << run->output;
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(fs::path(*path).is_absolute()) << *path;
  EXPECT_TRUE(
      fs::equivalent(*path, fs::path(VELTO_BUILD_DIR) / "tests" / "platform" / "platform_test"))
      << *path;
}

std::string UpperCase(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The system's own tools say who we are.
TEST(CurrentAccountName, IsTheUpperCaseHostNameAndTheLoginName) {
  auto host = RunProgramCaptured(FindProgram("uname").value(), {"-n"});
  auto user = RunProgramCaptured(FindProgram("id").value(), {"-un"});
  ASSERT_TRUE(host && user);
  auto name = CurrentAccountName();
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, UpperCase(std::string(base::TrimSpace(host->output))) + "\\" +
                       std::string(base::TrimSpace(user->output)));
}

}  // namespace
}  // namespace velto::platform
