/*
 * Carries out schtasks command lines against tasks kept in a folder. Schtasks picks the verb from
 * the first argument, parses the rest against that verb's entry in the table, opens the TaskStore
 * and calls the Scheduler method the entry points to. What one call leaves for the next lies in
 * the store alone: the task's definition and the process its last start recorded. Start saves that
 * process as a pid with its start mark, and Running compares the mark later to tell whether the
 * program still runs. Nothing here waits in the background, so logon triggers take effect only
 * when LOGON is called.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/account.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "standins/command_line.h"
#include "standins/options.h"
#include "standins/programs.h"
#include "standins/task_definition.h"
#include "standins/task_store.h"

namespace velto::standins {
namespace {

constexpr std::string_view kProgram = "SCHTASKS";
constexpr std::string_view kFolderVariable = "VELTO_STANDIN_TASKS";
// How long /End lets the task's program end on SIGTERM, and then on SIGKILL.
constexpr std::chrono::seconds kEndPatience{5};

// The task's state in the display language's words. VELTO_STANDIN_LANGUAGE=de stands in for a
// German Windows, so that tests can tell a program that reads these words from one that does not.
std::string_view StatusWord(bool running) {
  if (platform::GetEnvironment("VELTO_STANDIN_LANGUAGE") == "de")
    return running ? "Wird ausgeführt" : "Bereit";
  return running ? "Running" : "Ready";
}

// The pid alone proves nothing, since the system may have given it to another process.
// ProcessStartMark returns nullopt for a pid that no longer runs, and nullopt never equals a
// stored start, so an ended program and a reused pid both count as not running.
bool Running(const StoredTask& task) {
  return task.process && ProcessStartMark(task.process->pid) == task.process->start;
}

// Task Scheduler refuses a task for another account unless it is given that account's password.
base::Status CheckAccounts(const TaskDefinition& definition) {
  // A definition that names no account passes without the current account being looked up.
  if (definition.user_ids.empty()) return base::Ok();
  auto account = platform::CurrentAccountName();
  if (!account) return std::unexpected(account.error());
  const auto ours = [&](const std::string& user) { return base::EqualFold(user, *account); };
  // One foreign account is enough to refuse the task, whether it comes from the principal or from
  // a logon trigger, even a disabled one: ReadTaskDefinition collects the ids of both kinds.
  if (!std::ranges::all_of(definition.user_ids, ours))
    return base::Fail("No mapping between account names and security IDs was done.");
  return base::Ok();
}

// Holds one method per verb. Each returns the exit code of the program and writes its own
// messages; the methods are const because their lasting changes go to the store's files.
class Scheduler {
 public:
  explicit Scheduler(TaskStore store) : store_(std::move(store)) {}

  // Checks everything before it writes anything: the old task, the file, its XML, the accounts and
  // finally the permission to replace. A refused CREATE therefore leaves an existing task as it
  // was.
  int Create(const Options& options) const {
    const std::string name(NormalTaskName(options.Value("TN")));
    auto existing = store_.Load(name);
    // NotFound is the normal case of a new task. Any other error stops here, because going on
    // would replace a task whose recorded process could not be read.
    if (!existing && !existing.error().Is(base::ErrorKind::NotFound))
      return Failure(existing.error().text());
    auto bytes = platform::ReadFile(options.Value("XML"));
    if (!bytes && bytes.error().Is(base::ErrorKind::NotFound)) return Failure(kFileNotFound);
    if (!bytes) return Failure(bytes.error().text());
    // Parsed only to validate the file; the store keeps the raw bytes, and Start and Logon parse
    // them again.
    auto definition = ReadTaskDefinition(*bytes);
    if (!definition) {
      WriteLine(Stream::Err, "ERROR: The task XML is malformed.");
      WriteLine(Stream::Err, definition.error().text());
      return 1;
    }
    if (auto accounts = CheckAccounts(*definition); !accounts)
      return Failure(accounts.error().text());
    // The name is matched by the store's key, so a task that differs only in the case of its ASCII
    // letters also counts as existing and needs /F.
    if (existing && !options.Has("F"))
      return Failure("Cannot create a file when that file already exists.");
    // A replaced task's running program stays its program.
    const StoredTask task{.name = name,
                          .definition = std::move(*bytes),
                          .process = existing ? existing->process : std::nullopt};
    if (auto saved = store_.Save(task); !saved) return Failure(saved.error().text());
    WriteLine(
        Stream::Out,
        fmt::format("SUCCESS: The scheduled task \"{}\" has successfully been created.", name));
    return 0;
  }

  // Task Scheduler reports a program that does not start only in the task's history; the warning
  // is ours, for whoever reads the stand-in's output.
  int Run(const Options& options) const {
    auto task = store_.Load(options.Value("TN"));
    if (!task) return Failure(task.error().text());
    // A task whose program still runs is not started a second time, yet the answer is the same
    // SUCCESS line and exit code 0. Starting it again would overwrite the record of the first
    // process, and END could no longer find it.
    if (!Running(*task)) {
      if (auto started = Start(*task); !started)
        WriteLine(Stream::Err, fmt::format("WARNING: {}", started.error().text()));
    }
    WriteLine(Stream::Out,
              fmt::format("SUCCESS: Attempted to run the scheduled task \"{}\".", task->name));
    return 0;
  }

  // Succeeds also for a task with no recorded process, and for one whose process has ended by
  // itself, since EndProcess accepts a process that is already gone.
  int End(const Options& options) const {
    auto task = store_.Load(options.Value("TN"));
    if (!task) return Failure(task.error().text());
    if (task->process) {
      if (auto ended =
              EndProcess(task->process->pid, task->process->start, EndMode::Ask, kEndPatience);
          !ended) {
        return Failure(ended.error().text());
      }
      // Cleared only after EndProcess has succeeded. When it fails, the record still names the
      // process, so a later END can try again.
      task->process.reset();
      if (auto saved = store_.SaveProcess(*task); !saved) return Failure(saved.error().text());
    }
    WriteLine(Stream::Out,
              fmt::format("SUCCESS: The scheduled task \"{}\" has been terminated successfully.",
                          task->name));
    return 0;
  }

  int Query(const Options& options) const {
    // LIST is the one format written here, in any letter case; another value is a usage error
    // before the store is read.
    if (!base::EqualFold(options.Value("FO"), "LIST"))
      return UsageError(kProgram, InvalidArgument(options.Value("FO")));
    auto task = store_.Load(options.Value("TN"));
    if (!task) return Failure(task.error().text());
    // The folder is what stands before the last backslash: "Velto\Update" gives "Folder: \Velto"
    // and the task name "\Velto\Update". A name without a backslash lies in the root, shown as
    // "Folder: \".
    const std::size_t folder_end = task->name.rfind('\\');
    const std::string folder =
        folder_end == std::string::npos ? "" : task->name.substr(0, folder_end);
    WriteLine(Stream::Out, "");
    WriteLine(Stream::Out, fmt::format("Folder: \\{}", folder));
    WriteLine(Stream::Out, Field("HostName:", ComputerName()));
    WriteLine(Stream::Out, Field("TaskName:", "\\" + task->name));
    WriteLine(Stream::Out, Field("Next Run Time:", "N/A"));
    WriteLine(Stream::Out, Field("Status:", StatusWord(Running(*task))));
    WriteLine(Stream::Out, Field("Logon Mode:", "Interactive only"));
    WriteLine(Stream::Out, "");
    return 0;
  }

  // Like Task Scheduler, leaves the task's running program alone.
  int Delete(const Options& options) const {
    auto task = store_.Load(options.Value("TN"));
    if (!task) return Failure(task.error().text());
    if (auto removed = store_.Remove(*task); !removed) return Failure(removed.error().text());
    WriteLine(
        Stream::Out,
        fmt::format("SUCCESS: The scheduled task \"{}\" was successfully deleted.", task->name));
    return 0;
  }

  // Ours: what a logon does. Every task is tried; any that cannot be started fails the whole.
  int Logon(const Options&) const {
    // LoadAll fails as a whole on one unreadable record, so in that case no task is started. A
    // malformed definition is found only in the loop below and costs just its own task.
    auto tasks = store_.LoadAll();
    if (!tasks) return Failure(tasks.error().text());
    // Changes only on a failure, so a later success cannot hide an earlier error.
    int code = 0;
    for (StoredTask& task : *tasks) {
      auto definition = ReadTaskDefinition(task.definition);
      if (!definition) {
        code = Failure(fmt::format("The scheduled task \"{}\" is malformed: {}", task.name,
                                   definition.error().text()));
      } else if (definition->starts_at_logon && !Running(task)) {
        if (auto started = Start(task); !started) {
          code = Failure(fmt::format("The scheduled task \"{}\" did not start: {}", task.name,
                                     started.error().text()));
        } else {
          WriteLine(Stream::Out,
                    fmt::format("SUCCESS: Attempted to run the scheduled task \"{}\".", task.name));
        }
      }
    }
    return code;
  }

 private:
  // Pads the label to 38 columns so that the values line up; a longer label would push its value
  // to the right rather than be cut.
  static std::string Field(std::string_view label, std::string_view value) {
    return fmt::format("{:<38}{}", label, value);
  }

  // Starts the task's program detached, so that the reader of our output sees its end when we
  // end, and records the process.
  base::Status Start(StoredTask& task) const {
    // The definition is parsed and the program looked up before anything starts, so an error in
    // either leaves the old process record untouched.
    auto definition = ReadTaskDefinition(task.definition);
    if (!definition) return base::Wrap("the stored task XML is malformed: ", definition.error());
    auto program = platform::FindProgram(definition->command);
    if (!program) return std::unexpected(program.error());
    auto pid = platform::StartDetached(*program, SplitArguments(definition->arguments));
    if (!pid) return std::unexpected(pid.error());
    // The mark can be read only once the process exists. A program that has already ended by now
    // has none, and the task is then saved without a process instead of with a pid that might be
    // reused.
    const auto start = ProcessStartMark(*pid);
    task.process.reset();
    if (start) task.process = ProcessRecord{.pid = *pid, .start = *start};
    return store_.SaveProcess(task);
  }

  TaskStore store_;
};

// One row of the command table: the verb, the options it accepts, those it cannot do without, and
// the method that carries it out.
struct Verb {
  std::string_view name;
  std::vector<OptionSpec> options;
  std::vector<std::string_view> mandatory;
  int (Scheduler::*run)(const Options&) const;
};

const std::vector<Verb>& Verbs() {
  // Built once and never changed, so the pointers FindVerb returns into it stay valid. F is
  // mandatory for DELETE, where nothing asks for confirmation, but optional for CREATE, where it
  // permits replacing a task.
  static const std::vector<Verb> verbs = {
      {"CREATE", {{"TN", true}, {"XML", true}, {"F"}}, {"TN", "XML"}, &Scheduler::Create},
      {"RUN", {{"TN", true}}, {"TN"}, &Scheduler::Run},
      {"END", {{"TN", true}}, {"TN"}, &Scheduler::End},
      {"QUERY", {{"TN", true}, {"FO", true}}, {"TN", "FO"}, &Scheduler::Query},
      {"DELETE", {{"TN", true}, {"F"}}, {"TN", "F"}, &Scheduler::Delete},
      {"LOGON", {}, {}, &Scheduler::Logon},
  };
  return verbs;
}

const Verb* FindVerb(std::string_view arg) {
  const auto it =
      std::ranges::find_if(Verbs(), [&](const Verb& verb) { return IsOption(arg, verb.name); });
  return it == Verbs().end() ? nullptr : &*it;
}

}  // namespace

// Usage errors are settled before the environment is read and the store opened. TaskStore::Open
// creates the folder when it is missing, so a mistyped command leaves the disk alone.
int Schtasks(const std::vector<std::string>& args) {
  if (args.empty())
    return UsageError(kProgram,
                      "Invalid syntax. Mandatory option 'create', 'run', 'end', 'query', 'delete' "
                      "or 'logon' is missing.");
  const Verb* verb = FindVerb(args.front());
  if (verb == nullptr) return UsageError(kProgram, InvalidArgument(args.front()));
  // The verb itself is skipped; only the arguments after it are matched against the verb's
  // options.
  auto options = ParseOptions(std::span(args).subspan(1), verb->options);
  if (!options) return UsageError(kProgram, options.error());
  if (const std::string missing = MissingOption(*options, verb->mandatory); !missing.empty())
    return UsageError(kProgram, missing);

  const auto folder = platform::GetEnvironment(kFolderVariable);
  // An empty value is refused like an unset one, so the store is never opened on an empty path.
  if (!folder || folder->empty()) {
    return Failure(
        fmt::format("{} is not set: the stand-in Task Scheduler keeps its tasks in that folder.",
                    kFolderVariable));
  }
  auto store = TaskStore::Open(*folder);
  if (!store) return Failure(store.error().text());
  const Scheduler scheduler(std::move(*store));
  return (scheduler.*(verb->run))(*options);
}

}  // namespace velto::standins
