#pragma once
// The stand-in Task Scheduler's tasks, all in one folder: for each task the definition file exactly
// as it was given (<key>.xml) and a record (<key>.task) of the task's name and of the process its
// last run started. A task exists while its record does. Task names ignore letter case, so the key
// is the name with its letters folded and every byte a file name may not hold written %XX.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::standins {

// What Windows says about a file, or a task, that is not there.
inline constexpr std::string_view kFileNotFound = "The system cannot find the file specified.";

struct ProcessRecord {
  int pid = 0;
  std::uint64_t start = 0;  // ProcessStartMark when it was started
};

struct StoredTask {
  std::string name{};        // as created, without a leading backslash
  std::string definition{};  // the file's bytes
  std::optional<ProcessRecord> process{};
};

class TaskStore {
 public:
  // The store in folder, created when missing.
  static base::Result<TaskStore> Open(const std::string& folder);

  // Fails with ErrorKind::NotFound and the system's text when there is no such task, and with the
  // system's text for a name that no task can have.
  base::Result<StoredTask> Load(std::string_view name) const;
  // Every task, by key. A record that cannot be read is an error.
  base::Result<std::vector<StoredTask>> LoadAll() const;
  // Creates or replaces the task: its definition, then its record.
  base::Status Save(const StoredTask& task) const;
  // Replaces only the task's record of its process.
  base::Status SaveProcess(const StoredTask& task) const;
  // Removes the task (its record first, so that it is gone even if its definition stays behind).
  base::Status Remove(const StoredTask& task) const;

 private:
  explicit TaskStore(std::string folder) : folder_(std::move(folder)) {}
  std::string PathOf(std::string_view key, std::string_view extension) const;
  base::Result<StoredTask> LoadKey(const std::string& key) const;

  std::string folder_;
};

// A task name as given on a command line: one leading backslash (the root folder) is dropped.
std::string_view NormalTaskName(std::string_view name);

}  // namespace velto::standins
