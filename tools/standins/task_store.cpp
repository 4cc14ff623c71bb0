/*
 * Keeps each task as two files whose common name, the key, is computed from the task's name. KeyOf
 * both checks a name and encodes it, and every public operation on a single task goes through it
 * before touching a file. The record decides whether a task exists, which fixes the order of
 * writes and removals: the definition is written before the record and removed after it. Load and
 * LoadAll share LoadKey, which also checks that a record belongs to the key it was found under.
 * The store holds nothing in memory but the folder's path, so each call sees the files as they
 * are.
 */
#include "standins/task_store.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/paths.h"

namespace velto::standins {
namespace {

// What Windows says about a name it cannot take.
constexpr std::string_view kInvalidName =
    "The filename, directory name, or volume label syntax is incorrect.";
constexpr std::string_view kNameTooLong = "The filename or extension is too long.";

constexpr std::string_view kRecordExtension = ".task";
constexpr std::string_view kDefinitionExtension = ".xml";
constexpr std::string_view kKeyPrefix =
    "task-";  // keeps keys off Windows device names (con, nul, ...)
// Room for the prefix, the extension and the atomic write's temporary suffix in a 255-byte name.
constexpr std::size_t kMaxKey = 200;

// Capitals are missing here because KeyOf folds them first. The percent sign is missing too and
// becomes %25, so the name "a%20b" gets the key "task-a%2520b" and cannot collide with "a b",
// whose key is "task-a%20b".
bool IsKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}
// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and pass for
// a control character. The backslash is not listed, as it separates folders within a task name.
bool IsForbidden(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
         std::string_view("<>:\"/|?*").find(c) != std::string_view::npos;
}

// "\Velto\Update 1" loses its leading backslash, is folded and escaped, and ends as
// "task-velto%5Cupdate%201". A name that ends in a backslash is refused, since no task name
// follows the folder.
base::Result<std::string> KeyOf(std::string_view given) {
  const std::string_view name = NormalTaskName(given);
  if (name.empty() || name.ends_with('\\')) return base::Fail(std::string(kInvalidName));
  std::string key(kKeyPrefix);
  for (char c : name) {
    if (IsForbidden(c)) return base::Fail(std::string(kInvalidName));
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    key += IsKeyByte(c) ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  // Measured after escaping, with the prefix included: 195 bytes remain for the name, and each
  // escaped byte takes three of them.
  if (key.size() > kMaxKey) return base::Fail(std::string(kNameTooLong));
  return key;
}

// The name fills the first line and the process, if there is one, the second, as in "Velto\Update"
// followed by "4711 98765". The name cannot contain a line break, because Save and SaveProcess run
// it through KeyOf first, which refuses control characters.
std::string RecordText(const StoredTask& task) {
  std::string text = task.name + "\n";
  if (task.process) text += fmt::format("{} {}\n", task.process->pid, task.process->start);
  return text;
}

template <class Number>
bool ParseNumber(std::string_view text, Number& value) {
  // The whole text must be the number: "12x", an empty text and a value too large for the type all
  // fail.
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  return code == std::errc() && end == text.data() + text.size();
}

// "<pid> <start>"; nullopt for anything else, which counts as no process.
std::optional<ProcessRecord> ParseProcess(std::string_view line) {
  const std::size_t space = line.find(' ');
  ProcessRecord record;
  if (space == std::string_view::npos || !ParseNumber(line.substr(0, space), record.pid) ||
      !ParseNumber(line.substr(space + 1), record.start) || record.pid <= 0) {
    return std::nullopt;
  }
  return record;
}

// Going through char8_t makes the path take the bytes as UTF-8; from a plain std::string, Windows
// would read them in the active code page.
std::filesystem::path FromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string ToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string_view NormalTaskName(std::string_view name) {
  if (name.starts_with('\\')) name.remove_prefix(1);
  return name;
}

base::Result<TaskStore> TaskStore::Open(const std::string& folder) {
  // The constructor is private, so a store can be had only after its folder was found or created.
  if (auto made = platform::CreateDirectories(folder); !made) return std::unexpected(made.error());
  return TaskStore(folder);
}

std::string TaskStore::PathOf(std::string_view key, std::string_view extension) const {
  return platform::JoinPath(folder_, fmt::format("{}{}", key, extension));
}

base::Result<StoredTask> TaskStore::Load(std::string_view name) const {
  auto key = KeyOf(name);
  if (!key) return std::unexpected(key.error());
  return LoadKey(*key);
}

base::Result<StoredTask> TaskStore::LoadKey(const std::string& key) const {
  auto record = platform::ReadFile(PathOf(key, kRecordExtension));
  // Only a missing record means that there is no such task; its error kind is what lets Create go
  // on with a new one.
  if (!record && record.error().Is(base::ErrorKind::NotFound))
    return base::Fail(std::string(kFileNotFound), base::ErrorKind::NotFound);
  if (!record) return std::unexpected(record.error());
  auto definition = platform::ReadFile(PathOf(key, kDefinitionExtension));
  if (!definition) return std::unexpected(definition.error());

  const std::string_view text = *record;
  // Without a line break, substr takes the whole text as the name and the task has no process.
  const std::size_t end = text.find('\n');
  StoredTask task{.name = std::string(text.substr(0, end)), .definition = std::move(*definition)};
  if (end != std::string_view::npos) {
    std::string_view rest = text.substr(end + 1);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    task.process = ParseProcess(rest);
  }
  // Catches a record file that was renamed or copied by hand. Without this check, a later save or
  // removal would compute the key from the name and act on another task's files.
  if (auto own_key = KeyOf(task.name); !own_key || *own_key != key) {
    return base::Failf("{}: the record names another task ({})", PathOf(key, kRecordExtension),
                       task.name);
  }
  return task;
}

base::Result<std::vector<StoredTask>> TaskStore::LoadAll() const {
  std::error_code error;
  std::filesystem::directory_iterator entries(FromUtf8(folder_), error);
  std::vector<std::string> keys;
  // On failure the error code is set and the loop ends; the check after the loop then keeps a
  // partial listing from passing for the full one.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string file = ToUtf8(entries->path().filename());
    if (file.starts_with(kKeyPrefix) && file.ends_with(kRecordExtension)) {
      keys.push_back(file.substr(0, file.size() - kRecordExtension.size()));
    }
  }
  if (error) return base::Failf("list {}: {}", folder_, error.message());
  // Directory order is unspecified; sorting makes the order of the tasks, and so of the starts at
  // a logon, repeatable.
  std::ranges::sort(keys);
  std::vector<StoredTask> tasks;
  for (const std::string& key : keys) {
    auto task = LoadKey(key);
    if (!task) return std::unexpected(task.error());
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

base::Status TaskStore::Save(const StoredTask& task) const {
  auto key = KeyOf(task.name);
  if (!key) return std::unexpected(key.error());
  // If the second write fails for a new task, only a definition without a record remains, which
  // Load reports as no task. The other order could leave a record without its definition.
  if (auto written = platform::WriteFileAtomic(PathOf(*key, kDefinitionExtension), task.definition);
      !written)
    return written;
  return platform::WriteFileAtomic(PathOf(*key, kRecordExtension), RecordText(task));
}

base::Status TaskStore::SaveProcess(const StoredTask& task) const {
  auto key = KeyOf(task.name);
  if (!key) return std::unexpected(key.error());
  return platform::WriteFileAtomic(PathOf(*key, kRecordExtension), RecordText(task));
}

base::Status TaskStore::Remove(const StoredTask& task) const {
  auto key = KeyOf(task.name);
  if (!key) return std::unexpected(key.error());
  if (auto removed = platform::RemoveFile(PathOf(*key, kRecordExtension)); !removed) return removed;
  auto removed = platform::RemoveFile(PathOf(*key, kDefinitionExtension));
  // The record is gone by now, so a definition that is already missing is no error.
  if (!removed && !removed.error().Is(base::ErrorKind::NotFound)) return removed;
  return base::Ok();
}

}  // namespace velto::standins
