#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixture.h"
#include "platform/account.h"
#include "standins/system.h"
#include "standins/task_store.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velto::test_support {
namespace {

using namespace std::chrono_literals;

// Expected both for a task that does not exist and for a task file that cannot be found.
constexpr std::string_view kNotFound = "ERROR: The system cannot find the file specified.\n";

// text with the first from replaced by to.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  // from must occur in text: otherwise find returns npos and replace throws std::out_of_range,
  // which ends the test instead of letting it go on with an unchanged document.
  return text.replace(text.find(from), from.size(), to);
}

// Throws when the account cannot be found out, since ASSERT does not work in a function that
// returns a value; googletest reports the exception as a failure of the test.
std::string Account() {
  auto account = platform::CurrentAccountName();
  if (!account) throw std::runtime_error(account.error().text());
  return *account;
}

std::string HostName() {
  // The zeroed buffer and the length one short of its size keep a terminating zero even when the
  // host name is cut off.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// The complete text /Query is expected to print for one task in LIST format. name must be spelled
// as it was at creation, since the program shows the stored name and not the one asked for.
std::string QueryText(std::string_view name, std::string_view status) {
  return fmt::format(
      "\nFolder: \\\n"
      "HostName:                             {}\n"
      "TaskName:                             \\{}\n"
      "Next Run Time:                        N/A\n"
      "Status:                               {}\n"
      "Logon Mode:                           Interactive only\n\n",
      HostName(), name, status);
}

class SchtasksTest : public ::testing::Test {
 protected:
  platform::CapturedRun Schtasks(const std::vector<std::string>& args) {
    return RunStandin("schtasks", args, sleeper_);
  }

  // A task that runs the sleeper for the current account.
  TaskFile SleeperTask() const {
    // Both accounts are the current one because /Create refuses a task for another account. The
    // logon trigger keeps its default of enabled, so /Logon starts this task too.
    return {.command = sleeper_.path(),
            .arguments = "300",
            .principal_user = Account(),
            .logon_user = Account()};
  }

  // Calls that keep the default file name write to the same path, so a test that creates several
  // tasks must hand each file to /Create before it writes the next, as Create does.
  std::string WriteTask(const TaskFile& task, std::string_view file = "task.xml") {
    return dir_.Write(file, base::Utf16LEFile(TaskDocument(task))).string();
  }

  // Uses /F, so it also replaces a task of that name. A failed ASSERT leaves only this method; the
  // calling test continues after it.
  void Create(std::string_view name, const TaskFile& task) {
    const auto run = Schtasks({"/Create", "/TN", std::string(name), "/XML", WriteTask(task), "/F"});
    ASSERT_EQ(
        run.output,
        fmt::format("SUCCESS: The scheduled task \"{}\" has successfully been created.\n", name));
    ASSERT_EQ(run.status.code, 0);
  }

  std::string Query(std::string_view name) {
    return Schtasks({"/Query", "/TN", std::string(name), "/FO", "LIST"}).output;
  }

  // The order of these members matters. tasks_ is built from dir_, so dir_ must come first, and
  // sleeper_ is destroyed before both, which kills the processes left over from a test before the
  // task folder is removed.
  TempDir dir_{"velto-standins-"};
  ScopedEnv tasks_{"VELTO_STANDIN_TASKS", (dir_ / "tasks").string()};
  Sleeper sleeper_;
};

TEST_F(SchtasksTest, CreateRunQueryEndDelete) {
  // The task is created as "Velto Agent" and later addressed as "\VELTO AGENT" and "velto agent":
  // lookups ignore case and accept the root folder's backslash, while the messages keep the
  // spelling used at creation.
  Create("Velto Agent", SleeperTask());
  EXPECT_EQ(Query("Velto Agent"), QueryText("Velto Agent", "Ready"));

  auto run = Schtasks({"/run", "/tn", "\\VELTO AGENT"});
  EXPECT_EQ(run.output, "SUCCESS: Attempted to run the scheduled task \"Velto Agent\".\n");
  EXPECT_EQ(run.status.code, 0);
  // /Run may return before the program is visible under the sleeper's name, hence the polling. The
  // id is kept to recognise this process later.
  ASSERT_TRUE(PollUntil([&] { return sleeper_.Pids().size() == 1; }, 10s));
  const int pid = sleeper_.Pids().front();
  EXPECT_EQ(Query("velto agent"), QueryText("Velto Agent", "Running"));

  // Ignore a new instance while one runs.
  run = Schtasks({"/Run", "/TN", "Velto Agent"});
  EXPECT_EQ(run.output, "SUCCESS: Attempted to run the scheduled task \"Velto Agent\".\n");
  // The same single id shows that the second /Run neither started another process nor replaced the
  // first, although it reports success.
  EXPECT_EQ(sleeper_.Pids(), std::vector<int>{pid});

  run = Schtasks({"/End", "/TN", "Velto Agent"});
  EXPECT_EQ(run.output,
            "SUCCESS: The scheduled task \"Velto Agent\" has been terminated successfully.\n");
  EXPECT_EQ(run.status.code, 0);
  // Checked without polling: /End must not return before the process is gone.
  EXPECT_TRUE(sleeper_.Pids().empty());
  EXPECT_EQ(Query("Velto Agent"), QueryText("Velto Agent", "Ready"));

  // Deleting is checked through a query, which must then answer as for a task that never existed.
  run = Schtasks({"/Delete", "/TN", "Velto Agent", "/F"});
  EXPECT_EQ(run.output, "SUCCESS: The scheduled task \"Velto Agent\" was successfully deleted.\n");
  EXPECT_EQ(run.status.code, 0);
  run = Schtasks({"/Query", "/TN", "Velto Agent", "/FO", "LIST"});
  EXPECT_EQ(run.output, kNotFound);
  EXPECT_EQ(run.status.code, 1);
}

// The caller reads our output through a pipe: /Run must end while the program it started runs on.
TEST_F(SchtasksTest, RunReturnsWhileTheProgramRunsOn) {
  Create("sleeper", SleeperTask());
  const auto run = Schtasks({"/Run", "/TN", "sleeper"});
  EXPECT_EQ(run.status.code, 0);
  // /Run has already returned here, and the program it started must still be found alive.
  ASSERT_TRUE(PollUntil([&] { return sleeper_.Pids().size() == 1; }, 10s));
  EXPECT_TRUE(Running(sleeper_.Pids().front()));
}

// A program that ignores SIGTERM is killed once the patience for it has run out.
TEST_F(SchtasksTest, EndKillsAProgramThatIgnoresTheRequestToEnd) {
  // The shell ignores SIGTERM and then uses exec, so the sleeper takes over the shell's process
  // and keeps the ignored signal, as ignored signals stay ignored across exec. The quotes are
  // written as references because the fixture puts the arguments into the XML unchanged.
  TaskFile task = SleeperTask();
  task.command = "/bin/sh";
  task.arguments =
      fmt::format("-c &quot;trap &apos;&apos; TERM; exec {} 300&quot;", sleeper_.path());
  Create("stubborn", task);
  ASSERT_EQ(Schtasks({"/Run", "/TN", "stubborn"}).status.code, 0);
  // Also makes sure that the trap is in place: the sleeper appears only after exec, which follows
  // the trap. An /End sent earlier could still end the shell by SIGTERM.
  ASSERT_TRUE(PollUntil([&] { return sleeper_.Pids().size() == 1; }, 10s));

  const auto run = Schtasks({"/End", "/TN", "stubborn"});
  EXPECT_EQ(run.output,
            "SUCCESS: The scheduled task \"stubborn\" has been terminated successfully.\n");
  EXPECT_EQ(run.status.code, 0);
  EXPECT_TRUE(sleeper_.Pids().empty());
}

TEST_F(SchtasksTest, EndAlsoSucceedsWhenNothingRuns) {
  // The task is created but never run, so there is no process to end.
  Create("sleeper", SleeperTask());
  const auto run = Schtasks({"/End", "/TN", "sleeper"});
  EXPECT_EQ(run.output,
            "SUCCESS: The scheduled task \"sleeper\" has been terminated successfully.\n");
  EXPECT_EQ(run.status.code, 0);
}

// Arguments are one Windows command line: references decoded, then split as a Windows program's
// runtime splits its command line.
TEST_F(SchtasksTest, RunPassesTheArgumentsAsAWindowsProgramWouldReadThem) {
  // The started shell writes its arguments to this file, one per line in brackets, so that the
  // split can be read back exactly.
  const std::string out = (dir_ / "arguments").string();
  TaskFile task = SleeperTask();
  task.command = "/bin/sh";
  // With the references decoded, the script stands in one quoted argument whose \" are literal
  // quotes. The sh after it becomes $0 and so is not printed. The rest must arrive as four
  // arguments: the quoted pair of words stays together, \" outside quotes gives a plain quote, and
  // &#x41;&#66; gives AB.
  task.arguments = fmt::format(
      "-c &quot;for a in \\&quot;$@\\&quot;; do echo \\&quot;[$a]\\&quot;; done &gt; {}&quot; sh "
      "&quot;two words&quot; "
      "say\\&quot;hi\\&quot; a&amp;b &#x41;&#66;",
      out);
  Create("arguments", task);
  EXPECT_EQ(Schtasks({"/Run", "/TN", "arguments"}).status.code, 0);
  // /Run does not wait for the program, so the file may still be growing. [AB] is its last line,
  // and once it is there the whole content can be compared.
  EXPECT_TRUE(WaitForText(out, "[AB]\n", 10s));
  EXPECT_EQ(ReadFile(out), "[two words]\n[say\"hi\"]\n[a&b]\n[AB]\n");
}

// Task Scheduler's /Run succeeds whatever the program does; the stand-in adds why it did not start.
TEST_F(SchtasksTest, AProgramThatDoesNotStartLeavesTheTaskReady) {
  TaskFile task = SleeperTask();
  // A path in the test's own folder where nothing is ever written, so starting it must fail.
  task.command = (dir_ / "absent").string();
  Create("broken", task);
  auto run = Schtasks({"/Run", "/TN", "broken"});
  // Only the start and the end of the output are compared; the reason for the failure stands
  // between them.
  EXPECT_TRUE(run.output.starts_with(fmt::format("WARNING: {}", task.command))) << run.output;
  EXPECT_TRUE(run.output.ends_with("\nSUCCESS: Attempted to run the scheduled task \"broken\".\n"))
      << run.output;
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(Query("broken"), QueryText("broken", "Ready"));

  // The same failure under /Logon is an error with exit code 1, where /Run gives a warning and 0.
  run = Schtasks({"/Logon"});
  EXPECT_TRUE(run.output.starts_with(
      fmt::format("ERROR: The scheduled task \"broken\" did not start: {}", task.command)))
      << run.output;
  EXPECT_EQ(run.status.code, 1);
}

TEST_F(SchtasksTest, EveryVerbReportsAMissingTask) {
  // Each command is complete apart from the missing task, so the answer cannot come from a check
  // of the options.
  const std::vector<std::vector<std::string>> commands = {
      {"/Run", "/TN", "absent"},
      {"/End", "/TN", "absent"},
      {"/Query", "/TN", "absent", "/FO", "LIST"},
      {"/Delete", "/TN", "absent", "/F"},
  };
  for (const auto& command : commands) {
    const auto run = Schtasks(command);
    EXPECT_EQ(run.output, kNotFound) << command[0];
    EXPECT_EQ(run.status.code, 1) << command[0];
  }
}

TEST_F(SchtasksTest, CreateRefusesWhatTaskSchedulerRefuses) {
  struct Case {
    std::string what;
    std::string file_bytes;  // empty: no file at all
    std::string output;
  };
  const TaskFile good = SleeperTask();
  const std::string document = TaskDocument(good);
  // Changes the text before it is encoded, so the file keeps its byte order mark and the changed
  // spot is the only thing wrong with it.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    return base::Utf16LEFile(Replaced(document, from, to));
  };
  // The two accounts are spoiled one at a time, which shows that the principal's and the trigger's
  // are each checked.
  TaskFile other_principal = good;
  other_principal.principal_user = "ELSEWHERE\\somebody";
  TaskFile other_logon = good;
  other_logon.logon_user = "ELSEWHERE\\somebody";
  const std::string malformed = "ERROR: The task XML is malformed.\n";
  const std::string unmapped =
      "ERROR: No mapping between account names and security IDs was done.\n";
  // The case without a byte order mark passes the plain UTF-8 text. For "no exec" both the start
  // and the end tag are renamed: the document stays well-formed, and the refusal comes from the
  // missing path to the command and not from a mismatched tag.
  const std::vector<Case> cases = {
      {"no file", "", std::string(kNotFound)},
      {"no byte order mark", document,
       malformed + "the file does not start with the UTF-16LE byte order mark FF FE\n"},
      {"mismatched tag", replaced("</Command>", "</Arguments>"),
       malformed + "line 12: the end tag </Arguments> does not match <Command>\n"},
      {"unknown entity", replaced("&amp;", "&nbsp;"),
       malformed + "line 3: unknown entity &nbsp; (only &lt; &gt; &amp; &quot; &apos; and "
                   "character references are allowed)\n"},
      {"bare ampersand", replaced("&amp;", "& "),
       malformed + "line 3: & that starts no entity or character reference (a literal & is written "
                   "&amp;)\n"},
      {"no command", replaced(fmt::format("<Command>{}</Command>", good.command), ""),
       malformed + "the task has no Task/Actions/Exec/Command\n"},
      {"no exec",
       base::Utf16LEFile(Replaced(Replaced(document, "<Exec>", "<Run>"), "</Exec>", "</Run>")),
       malformed + "the task has no Task/Actions/Exec/Command\n"},
      {"another principal", base::Utf16LEFile(TaskDocument(other_principal)), unmapped},
      {"another logon account", base::Utf16LEFile(TaskDocument(other_logon)), unmapped},
  };
  for (const Case& c : cases) {
    const std::string file = (dir_ / "refused.xml").string();
    // Removes the file of the case before, so that a case without bytes really has no file to
    // read.
    std::filesystem::remove(file);
    if (!c.file_bytes.empty()) dir_.Write("refused.xml", c.file_bytes);
    const auto run = Schtasks({"/Create", "/TN", "refused", "/XML", file, "/F"});
    EXPECT_EQ(run.output, c.output) << c.what;
    EXPECT_EQ(run.status.code, 1) << c.what;
    // A refused /Create must not leave a task behind, not even a partial one.
    EXPECT_EQ(Query("refused"), kNotFound) << c.what;
  }
}

TEST_F(SchtasksTest, CreateReplacesATaskOnlyWithF) {
  Create("task", SleeperTask());
  const std::string file = WriteTask(SleeperTask());
  // "TASK" and the existing "task" are the same name, so without /F the creation is refused.
  auto run = Schtasks({"/Create", "/TN", "TASK", "/XML", file});
  EXPECT_EQ(run.output, "ERROR: Cannot create a file when that file already exists.\n");
  EXPECT_EQ(run.status.code, 1);
  // With /f the task is replaced, and the message takes the spelling of the new name. Options are
  // accepted in another order and case.
  run = Schtasks({"/CREATE", "/XML", file, "/TN", "TASK", "/f"});
  EXPECT_EQ(run.output, "SUCCESS: The scheduled task \"TASK\" has successfully been created.\n");
  EXPECT_EQ(run.status.code, 0);
}

TEST_F(SchtasksTest, WrongCommandLinesGetTheUsageHint) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The tasks and files named here do not exist, yet the usage error is expected and not the
  // missing file: options are checked first. Offending options are quoted as typed, so the
  // repeated one appears as '/tn', while missing ones are named in lower case.
  const std::vector<Case> cases = {
      {{},
       "Invalid syntax. Mandatory option 'create', 'run', 'end', 'query', 'delete' or 'logon' is "
       "missing."},
      {{"/Change", "/TN", "x"}, "Invalid argument/option - '/Change'."},
      {{"/Run"}, "Invalid syntax. Mandatory option 'tn' is missing."},
      {{"/Run", "/TN"}, "Invalid syntax. Value expected for '/TN'."},
      {{"/Run", "/TN", "x", "/XML", "y"}, "Invalid argument/option - '/XML'."},
      {{"/Run", "/TN", "x", "/tn", "y"},
       "Invalid syntax. '/tn' option is not allowed more than '1' time(s)."},
      {{"/Create", "/TN", "x"}, "Invalid syntax. Mandatory option 'xml' is missing."},
      {{"/Query", "/TN", "x", "/FO", "CSV"}, "Invalid argument/option - 'CSV'."},
      {{"/Delete", "/TN", "x"}, "Invalid syntax. Mandatory option 'f' is missing."},
  };
  for (const Case& c : cases) {
    const auto run = Schtasks(c.args);
    EXPECT_EQ(run.output, fmt::format("ERROR: {}\nType \"SCHTASKS /?\" for usage.\n", c.error))
        << c.error;
    EXPECT_EQ(run.status.code, 1) << c.error;
  }
}

TEST_F(SchtasksTest, NamesNoTaskCanHaveAreRefused) {
  const std::string file = WriteTask(SleeperTask());
  const std::string invalid =
      "ERROR: The filename, directory name, or volume label syntax is incorrect.\n";
  // The file is valid and /F is given, so the name is the only reason to refuse. The name of 300
  // characters has a message of its own, unlike the empty name and those with a forbidden
  // character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", invalid},
      {"a|b", invalid},
      {"a:b", invalid},
      {"line\nbreak", invalid},
      {std::string(300, 'n'), "ERROR: The filename or extension is too long.\n"},
  };
  for (const auto& [name, output] : cases) {
    const auto run = Schtasks({"/Create", "/TN", name, "/XML", file, "/F"});
    EXPECT_EQ(run.output, output) << name;
    EXPECT_EQ(run.status.code, 1) << name;
  }
}

TEST_F(SchtasksTest, WithoutItsFolderNothingIsDone) {
  ::unsetenv("VELTO_STANDIN_TASKS");
  // The fixture's variable has just been removed, so the program must stop with this message and
  // not report the task as missing.
  const auto run = Schtasks({"/Query", "/TN", "x", "/FO", "LIST"});
  EXPECT_EQ(run.output,
            "ERROR: VELTO_STANDIN_TASKS is not set: the stand-in Task Scheduler keeps its tasks in "
            "that folder.\n");
  EXPECT_EQ(run.status.code, 1);
}

TEST_F(SchtasksTest, LogonStartsTheTasksWithAnEnabledLogonTrigger) {
  // Two tasks that differ only in their logon trigger. Both run the same sleeper, so exactly one
  // process after /Logon means that one of them was started.
  Create("at logon", SleeperTask());
  TaskFile disabled = SleeperTask();
  disabled.logon_enabled = "false";
  Create("not at logon", disabled);

  auto run = Schtasks({"/Logon"});
  EXPECT_EQ(run.output, "SUCCESS: Attempted to run the scheduled task \"at logon\".\n");
  EXPECT_EQ(run.status.code, 0);
  ASSERT_TRUE(PollUntil([&] { return sleeper_.Pids().size() == 1; }, 10s));
  const int pid = sleeper_.Pids().front();
  EXPECT_EQ(Query("at logon"), QueryText("at logon", "Running"));
  EXPECT_EQ(Query("not at logon"), QueryText("not at logon", "Ready"));

  // At a second logon the enabled task is already running: it is passed over without a message,
  // the exit code stays 0, and its process is the same.
  run = Schtasks({"/Logon"});
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(sleeper_.Pids(), std::vector<int>{pid});
}

// A recorded id that a later process took over (ids are reused) is not the task's process: the
// task is Ready, /End leaves that process alone, and /Run starts the task's program again.
TEST_F(SchtasksTest, ARecordedIdTakenOverByAnotherProcessIsNotTheTask) {
  Create("stale", SleeperTask());
  ASSERT_EQ(Schtasks({"/Run", "/TN", "stale"}).status.code, 0);
  auto store = standins::TaskStore::Open((dir_ / "tasks").string());
  ASSERT_TRUE(store);
  // Loaded while the program runs, to get a record with a real id and start mark. /End comes
  // afterwards, and this copy keeps the old values.
  auto task = store->Load("stale");
  ASSERT_TRUE(task && task->process);
  ASSERT_EQ(Schtasks({"/End", "/TN", "stale"}).status.code, 0);

  // A start mark counts clock ticks (10 ms here): a process started within the same tick as the
  // task's would share its mark and pass for it, which a reused id never does in earnest.
  std::this_thread::sleep_for(30ms);
  // The other process runs the very program of the task, so neither its name nor its command can
  // give it away; only the start mark differs.
  ChildProcess other({sleeper_.path(), "300"}, {});
  ASSERT_NE(standins::ProcessStartMark(other.pid()), task->process->start);
  // Only the id is exchanged and the old start mark stays, which is the state left behind when an
  // id is reused.
  task->process->pid = other.pid();
  ASSERT_TRUE(store->SaveProcess(*task));

  EXPECT_EQ(Query("stale"), QueryText("stale", "Ready"));
  EXPECT_EQ(Schtasks({"/End", "/TN", "stale"}).status.code, 0);
  EXPECT_TRUE(Running(other.pid()));
  EXPECT_EQ(Schtasks({"/Run", "/TN", "stale"}).status.code, 0);
  // Two processes: the foreign one, which /End left alone, and the one /Run has newly started for
  // the task.
  EXPECT_TRUE(PollUntil([&] { return sleeper_.Pids().size() == 2; }, 10s));
  EXPECT_EQ(Query("stale"), QueryText("stale", "Running"));
}

}  // namespace
}  // namespace velto::test_support
