/*
 * Checks the pieces used to run an ssh program: the argument list built from a target, the writer
 * that announces output, the clock that keeps one time, and the run itself. The argument tests
 * compare whole lists, so order counts as much as content. The writer and clock are tested alone
 * with in-memory callbacks and threads. RunSsh is then given a shell script in place of ssh, along
 * with a clock to record into.
 */
#include "sshclient/ssh_program.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velto::sshclient {
namespace {

using Args = std::vector<std::string>;

// These options are the same for every target and sit between the target's own -o options and the
// optional -i and -l.
const Args kFixedOptions = {"-o", "BatchMode=yes",     "-o", "LogLevel=ERROR",
                            "-o", "IdentitiesOnly=yes"};

Args Join(std::initializer_list<Args> parts) {
  Args all;
  for (const Args& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct ArgumentsCase {
  std::string name;
  SshTarget target;
  Args want;
};

TEST(SshArguments, FollowTheFixedOrder) {
  SshTarget base;
  base.port = 40022;
  base.host_key_alias = "d-1";
  base.known_hosts_file = "/home/u/.velto/known_hosts";
  const Args head = {"-p", "40022",
                     "-o", "StrictHostKeyChecking=accept-new",
                     "-o", "UserKnownHostsFile=/home/u/.velto/known_hosts",
                     "-o", "HostKeyAlias=d-1"};
  // Applies a change to a copy of base, so one case cannot affect another.
  auto with = [&](auto change) {
    SshTarget t = base;
    change(t);
    return t;
  };
  const std::vector<ArgumentsCase> cases = {
      {"bare", base, Join({head, kFixedOptions, {"localhost"}})},
      {"identity and user: -i before -l, both before the host", with([](SshTarget& t) {
         t.identity = "/k/id_ed25519";
         t.user = "ubuntu";
       }),
       Join({head, kFixedOptions, {"-i", "/k/id_ed25519", "-l", "ubuntu", "localhost"}})},
      {"user only", with([](SshTarget& t) { t.user = "root"; }),
       Join({head, kFixedOptions, {"-l", "root", "localhost"}})},
      {"remote command words stay separate and last", with([](SshTarget& t) {
         // After the host, "-l" is a word of the remote command and no longer an option. "ok then"
         // stays a single element without added quotes.
         t.remote_command = {"echo", "ok then", "-l"};
       }),
       Join({head, kFixedOptions, {"localhost", "echo", "ok then", "-l"}})},
      {"paths with spaces are quoted for ssh", with([](SshTarget& t) {
         // ssh splits the value of an -o option at spaces even when it arrives as one argument, so
         // the quotes have to be part of the argument itself. The backslashes stay single. head
         // holds the unquoted values, so this case spells out its own.
         t.known_hosts_file = "C:\\Users\\Ann Lee\\.velto\\known_hosts";
         t.host_key_alias = "my box";
       }),
       Join({{"-p", "40022", "-o", "StrictHostKeyChecking=accept-new", "-o",
              "UserKnownHostsFile=\"C:\\Users\\Ann Lee\\.velto\\known_hosts\"", "-o",
              "HostKeyAlias=\"my box\""},
             kFixedOptions,
             {"localhost"}})},
  };
  for (const ArgumentsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SshArguments(c.target), c.want);
  }
}

TEST(FirstByteWriter, CallsBackBeforeEveryNonEmptyWriteAndReturnsWhatTheWriterReturns) {
  std::vector<std::string> events;
  const firstByteWriter writer{.w = [&](std::string_view data) -> base::Status {
                                 // Recorded before the failure is returned, so the failed write
                                 // appears in events as well.
                                 events.push_back("write " + std::string(data));
                                 if (data == "bad") return base::Fail("disk full");
                                 return base::Ok();
                               },
                               .onFirst = [&] { events.push_back("first"); }};
  EXPECT_TRUE(writer.Write(""));
  EXPECT_TRUE(writer.Write("a"));
  const auto failed = writer.Write("bad");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "disk full");
  // The empty write reaches w without a callback. "a" and "bad" each get a "first" ahead of them,
  // so the callback is not limited to one call.
  EXPECT_EQ(events, (std::vector<std::string>{"write ", "first", "write a", "first", "write bad"}));
}

TEST(FirstByteWriter, WorksWithoutACallback) {
  std::string out;
  const firstByteWriter writer{.w = [&](std::string_view data) -> base::Status {
                                 out += data;
                                 return base::Ok();
                               },
                               .onFirst = nullptr};
  // A null callback has to be skipped rather than called, and the data must still reach w.
  EXPECT_TRUE(writer.Write("xy"));
  EXPECT_EQ(out, "xy");
}

TEST(ElapsedOnce, KeepsTheFirstRecording) {
  // Starting the clock an hour back gives the recorded time a lower bound that does not depend on
  // how fast the test runs.
  ElapsedOnce clock(std::chrono::steady_clock::now() - std::chrono::hours(1));
  clock.Record();
  const auto first = clock.elapsed();
  EXPECT_GE(first, std::chrono::hours(1));
  // Time has to pass here, or a later Record that replaced the first value might go unnoticed by
  // the exact comparison below.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread other([&] { clock.Record(); });
  other.join();
  clock.Record();
  EXPECT_EQ(clock.elapsed(), first);
}

// A stand-in for ssh: a shell script, so the exit status is the script's own.
class ScriptProgram {
 public:
  explicit ScriptProgram(const std::string& body)
      : path_(dir_.Write("ssh", "#!/bin/sh\n" + body + "\n")) {
    // Running the script directly needs the execute bit.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  std::string path() const { return path_.string(); }

 private:
  // Must be declared before path_, whose initializer writes the script into this directory.
  test_support::TempDir dir_{"velto-ssh-"};
  std::filesystem::path path_;
};

TEST(RunSsh, PassesTheExitStatusOnAndRecordsTheEndWhenNothingWasWritten) {
  // Exits with 3 only if the arguments are exactly where they should be and with 9 otherwise, so
  // one status checks both the arguments passed in and the code passed back.
  ScriptProgram ssh("[ \"$1\" = -p ] && [ \"$2\" = 7 ] && exit 3; exit 9");
  ElapsedOnce first_output(std::chrono::steady_clock::now() - std::chrono::hours(1));
  const auto status = RunSsh(ssh.path(), {"-p", "7"}, first_output);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->Text(), "exit status 3");
  EXPECT_GE(first_output.elapsed(), std::chrono::hours(1));
}

}  // namespace
}  // namespace velto::sshclient
