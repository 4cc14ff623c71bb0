/*
 * Checks the status file from both ends: while a Publication lives, the status setters' changes
 * reach JSON on disk, and ReadPublished turns that file back into a record, a running flag and an
 * error text. Each test starts from a reset record and a temporary directory of its own. To read
 * as running, a record here needs a parsable file, a live pid, a state other than stopped and the
 * agent lock held, so the tests take these away one at a time. The lock has to be taken before any
 * read that should report running.
 */
#include "status/publish.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "singleton/singleton.h"
#include "status/status_internal.h"
#include "support/temp_dir.h"

namespace velto::status {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class Published : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::Reset();
    // A logon session of this test's own: no agent elsewhere on the machine holds its lock.
    (void)::setsid();
  }

  // Plays the agent's part: the records read as running only while it is held.
  static std::unique_ptr<platform::SessionLock> HoldAgentLock() {
    // A failed acquire is reported as a non-fatal failure and yields nullptr, so the calling test
    // goes on without the lock.
    auto lock = singleton::Acquire();
    EXPECT_TRUE(lock) << lock.error().text();
    return lock ? std::move(*lock) : nullptr;
  }

  std::string path() const { return (dir_ / kPublishedFileName).string(); }
  base::json::Value Json() const {
    std::ifstream in(path());
    return base::json::Value::parse(in);
  }
  void Write(const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is complete on disk
    // before the next read.
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
  }

  test_support::TempDir dir_{"velto-status-"};
};

// A pid that certainly names no process: a child that has ended and been reaped.
int DeadPid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stdio flushing that the child copied from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(Published, FollowsTheRecordWhileConnectedAndSaysStoppedAtTheEnd) {
  // Floored because the file keeps whole seconds: a start at 10.7 s and a Since of 10.8 s that
  // reads back as 10 would otherwise fail the comparison with before.
  const auto before = std::chrono::floor<std::chrono::seconds>(Clock::now());
  const auto lock = HoldAgentLock();
  const Publication publication(path());
  // No setter has run yet, so constructing the Publication must itself write the current record.
  EXPECT_EQ(Json().at("state"), "starting");

  SetConnecting("relay.example:7443");
  SetTransport("quic");
  SetConnected("dev-1");
  SetServices({"ollama", "jupyter"});
  // Read without any waiting: each setter has to have updated the file by the time it returns.
  const base::json::Value live = Json();
  EXPECT_EQ(live.at("state"), "connected");
  EXPECT_EQ(live.at("transport"), "quic");
  EXPECT_EQ(live.at("relay"), "relay.example:7443");
  EXPECT_EQ(live.at("deviceId"), "dev-1");
  EXPECT_EQ(live.at("services"), base::json::Value({"ollama", "jupyter"}));
  EXPECT_EQ(live.at("lastError"), "");
  EXPECT_EQ(live.at("pid"), ::getpid());

  const PublishedStatus read = ReadPublished(path());
  EXPECT_EQ(read.error, "");
  EXPECT_TRUE(read.running);
  EXPECT_EQ(read.record.State, "connected");
  EXPECT_EQ(read.record.Services, (std::vector<std::string>{"ollama", "jupyter"}));
  EXPECT_EQ(read.record.Since, std::chrono::floor<std::chrono::seconds>(Get().Since));
  EXPECT_GE(read.record.Since, before);
  EXPECT_GE(read.written_at, read.record.Since);
  EXPECT_LE(read.written_at, Clock::now());

  SetStopped("");
  EXPECT_EQ(Json().at("state"), "stopped");
  const PublishedStatus stopped = ReadPublished(path());
  // The lock is still held and the pid is alive, so the stopped state alone must decide this.
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.record.State, "stopped");
  EXPECT_EQ(stopped.record.DeviceID, "dev-1");
}

TEST_F(Published, NothingIsWrittenOnceThePublicationHasEnded) {
  { const Publication publication(path()); }
  SetConnected("dev-2");
  // The file stays behind with the text from construction; ending the publication neither rewrites
  // nor removes it.
  EXPECT_EQ(Json().at("state"), "starting");
}

TEST_F(Published, FilesThatCannotBeTheAgentsReadAsNotRunning) {
  std::string valid;
  {
    // The inner scope ends the publication before the cases run, leaving a genuine text that
    // carries this process's live pid.
    const Publication publication(path());
    SetConnected("dev-3");
    std::ifstream in(path());
    valid.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto with_pid = [&](int pid) {
    base::json::Value json = base::json::Value::parse(valid);
    json["pid"] = pid;
    return json.dump();
  };
  auto with = [&](const char* key, base::json::Value value) {
    base::json::Value json = base::json::Value::parse(valid);
    json[key] = std::move(value);
    return json.dump();
  };
  // Each altered text differs from the valid one in a single respect. The huge case only adds
  // trailing spaces, which JSON permits, so its size is the sole reason to refuse it.
  const struct {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    std::string error;                // the beginning of the error; empty for a readable file
  } cases[] = {
      {"missing", std::nullopt, "no agent status at "},
      {"garbage", "\x01not json{{", "agent status "},
      {"not an object", "[1,2]", "agent status "},
      {"empty", "", "agent status "},
      {"huge", valid + std::string(kMaxPublishedSize, ' '), "agent status "},
      {"pid of a string", with("pid", "123"), "agent status "},
      {"services not a list", with("services", 7), "agent status "},
      {"time not RFC 3339", with("since", "yesterday"), "agent status "},
      {"month 13", with("writtenAt", "2026-13-01T00:00:00Z"), "agent status "},
      {"dead process", with_pid(DeadPid()), ""},
      {"no process", with_pid(0), ""},
  };
  // Held throughout the loop, so that a result of not running comes from the file and not from a
  // missing lock.
  auto lock = HoldAgentLock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path());
    if (c.text) Write(*c.text);
    const PublishedStatus read = ReadPublished(path());
    EXPECT_FALSE(read.running);
    EXPECT_EQ(read.record.State, "stopped");
    EXPECT_TRUE(read.error.starts_with(c.error)) << read.error;
    // An empty prefix matches any text, so the check above cannot notice an unexpected error; this
    // one does.
    EXPECT_EQ(read.error.empty(), c.error.empty()) << read.error;
  }
  // The same file with a live process is read as running, until the lock is gone: then it is what
  // a killed agent left, whose process id now names another program.
  Write(valid);
  EXPECT_TRUE(ReadPublished(path()).running);
  lock.reset();
  const PublishedStatus left = ReadPublished(path());
  EXPECT_FALSE(left.running);
  EXPECT_EQ(left.record.State, "stopped");
  EXPECT_EQ(left.error, "");
}

}  // namespace
}  // namespace velto::status
