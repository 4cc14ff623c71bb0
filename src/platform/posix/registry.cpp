// The stand-in for the current user's registry hive: one JSON object whose members are the keys,
// by path, each an object of values by name, each value {"type": "REG_SZ"|"REG_DWORD", "data":
// ...}. Every change reads the file, changes it and replaces it whole, under an exclusive lock on
// its folder, so that changes of several processes never undo each other.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "base/json.h"
#include "platform/paths.h"
#include "platform/posix/socket.h"

namespace velto::platform {
namespace {

using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

// The hive holds a handful of keys; a file this large is not one we wrote.
constexpr std::size_t kMaxFileSize = 1 << 20;
constexpr std::string_view kStoreFolder = ".velto-registry";
constexpr std::string_view kStoreFile = "HKCU.json";
// The longest key name the system accepts.
constexpr std::size_t kMaxKeyNameSize = 255;

// What the system says in the same situations.
constexpr std::string_view kNotFound = "The system cannot find the file specified";
constexpr std::string_view kAccessDenied = "Access is denied";
// Reported when an open key object finds its path gone from the hive, because the key was deleted
// after it was opened.
constexpr std::string_view kKeyDeleted =
    "Illegal operation attempted on a registry key that has been marked for deletion";

struct StoredValue {
  std::string name;  // as first written; lookups fold its case
  RegistryValue value;
};

// The path keeps the spelling the key was created with, since the map outside holds only the
// folded form and the file is written from this one.
struct StoredKey {
  std::string path;
  std::map<std::string, StoredValue> values;  // by folded name
};

using Hive = std::map<std::string, StoredKey>;  // by folded path

// Folds ASCII letters only, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged. Map keys and lookups must both go through here, or names differing in case
// would miss each other.
std::string Fold(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Non-empty names of at most kMaxKeyNameSize bytes, joined by single backslashes.
bool IsValidKeyPath(std::string_view path) {
  while (true) {
    // For "A\\B" with two backslashes in a row, the second round finds an empty name and refuses
    // the path. A leading or trailing backslash and an empty path fail the same way.
    const std::size_t end = path.find('\\');
    const std::string_view name = path.substr(0, end);
    if (name.empty() || name.size() > kMaxKeyNameSize) return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

Status CheckKeyPath(std::string_view path) {
  if (IsValidKeyPath(path)) return base::Ok();
  return Failf(
      "invalid registry key path \"{}\": names must be 1 to {} bytes, separated by single "
      "backslashes",
      path, kMaxKeyNameSize);
}

Result<std::string> StoreDir() {
  auto home = HomeDir();
  if (!home) return home;
  return JoinPath(*home, kStoreFolder);
}

Result<std::string> StoreFile() {
  auto dir = StoreDir();
  if (!dir) return dir;
  return JoinPath(*dir, kStoreFile);
}

// Members other than "type" and "data" are ignored. The error doesn't say which value is bad;
// DecodeKey adds the key and value names.
Result<RegistryValue> DecodeValue(const base::json::Value& entry) {
  if (entry.is_object()) {
    const auto type = entry.find("type");
    const auto data = entry.find("data");
    if (type != entry.end() && data != entry.end() && type->is_string()) {
      if (*type == "REG_SZ" && data->is_string()) return RegistryValue(data->get<std::string>());
      // The range is checked on the 64-bit number before narrowing: 4294967296 is refused here,
      // where the cast alone would turn it into 0. Negative and fractional numbers fail the
      // unsigned test.
      if (*type == "REG_DWORD" && data->is_number_unsigned() &&
          data->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return RegistryValue(static_cast<std::uint32_t>(data->get<std::uint64_t>()));
      }
    }
  }
  return Fail(
      R"(not {"type": "REG_SZ", "data": "<text>"} or {"type": "REG_DWORD", "data": <0 to 4294967295>})");
}

Result<StoredKey> DecodeKey(const std::string& path, const base::json::Value& values) {
  if (!IsValidKeyPath(path)) return Failf("\"{}\" is not a key path", path);
  if (!values.is_object()) return Failf("key \"{}\" is not an object of values", path);
  StoredKey key{path, {}};
  for (const auto& member : values.items()) {
    auto value = DecodeValue(member.value());
    if (!value)
      return Failf("key \"{}\", value \"{}\": {}", path, member.key(), value.error().text());
    // Two names differing only in case, such as "Path" and "PATH", fold to one entry; the file is
    // refused instead of one value silently winning.
    if (!key.values.try_emplace(Fold(member.key()), StoredValue{member.key(), std::move(*value)})
             .second) {
      return Failf("key \"{}\" names value \"{}\" twice", path, member.key());
    }
  }
  return key;
}

// One bad key or value fails the whole hive. A key whose parent isn't listed is accepted.
Result<Hive> Decode(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return Fail("not a JSON object");
  Hive hive;
  for (const auto& member : parsed->items()) {
    auto key = DecodeKey(member.key(), member.value());
    if (!key) return std::unexpected(key.error());
    if (!hive.try_emplace(Fold(member.key()), std::move(*key)).second) {
      return Failf("key \"{}\" appears twice", member.key());
    }
  }
  return hive;
}

// Writes the spellings as first stored, not the folded ones. Distinct folded names imply distinct
// spellings, so no member overwrites another.
std::string Encode(const Hive& hive) {
  base::json::Value keys = base::json::Value::object();
  for (const auto& [folded, key] : hive) {
    base::json::Value values = base::json::Value::object();
    for (const auto& [folded_name, stored] : key.values) {
      base::json::Value& entry = values[stored.name];
      if (const auto* text = std::get_if<std::string>(&stored.value))
        entry = {{"type", "REG_SZ"}, {"data", *text}};
      else
        entry = {{"type", "REG_DWORD"}, {"data", std::get<std::uint32_t>(stored.value)}};
    }
    keys[key.path] = std::move(values);
  }
  return base::json::EncodeIndented(keys) + "\n";
}

// Owns one descriptor and closes it on scope exit; a negative one, from a failed open, is left
// alone. Copying is disabled because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returning the bare unexpected lets callers with different Result types return it directly.
std::unexpected<base::Error> FileError(const std::string& file, std::string_view what) {
  return Failf("registry file {}: {}", file, what);
}

// The file's text, at most kMaxFileSize bytes of it; nullopt when there is no file yet. Opened
// without waiting, so that a pipe put in its place fails instead of blocking.
Result<std::optional<std::string>> ReadStoreText(const std::string& file) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return FileError(file, sock::ErrorText(errno));
  }
  struct stat st {};
  // Examines the opened descriptor, not the path, so the check applies to the very file that is
  // read below.
  if (::fstat(fd.get(), &st) != 0) return FileError(file, sock::ErrorText(errno));
  if (!S_ISREG(st.st_mode)) return FileError(file, "not a regular file");
  std::string text;
  char buffer[16 * 1024];
  // A file of exactly kMaxFileSize bytes still gets one more round, whose read returns 0 and
  // delivers the text. One byte more ends the loop and fails, with at most one buffer read past
  // the limit.
  while (text.size() <= kMaxFileSize) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError(file, sock::ErrorText(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return FileError(file, fmt::format("larger than {} bytes", kMaxFileSize));
}

Result<Hive> Load(const std::string& file) {
  auto text = ReadStoreText(file);
  if (!text) return std::unexpected(text.error());
  // The outer Result holds an optional: a missing file is an empty hive, while a damaged one is an
  // error, so that Update stops before overwriting it.
  if (!*text) return Hive{};
  auto hive = Decode(**text);
  if (!hive) return FileError(file, "damaged: " + hive.error().text());
  return hive;
}

Status Save(const std::string& file, const Hive& hive) {
  const std::string text = Encode(hive);
  // Uses the same limit as ReadStoreText, so a hive is refused here before it grows into a file
  // that could no longer be loaded.
  if (text.size() > kMaxFileSize)
    return FileError(file, fmt::format("would grow beyond {} bytes", kMaxFileSize));
  return WriteFileAtomic(file, text);
}

// Runs change on the hive with the store locked against other writers, and saves the hive when
// change reports that it changed it.
Status Update(const std::function<Result<bool>(Hive&)>& change) {
  // On first use change runs twice, once on a scratch hive and once on the loaded one, so it must
  // have no lasting effect outside the hive it is given.
  auto dir = StoreDir();
  if (!dir) return std::unexpected(dir.error());
  if (struct stat st{}; ::stat(dir->c_str(), &st) != 0 && errno == ENOENT) {
    // Nothing is stored yet: a change that fails on an empty hive (deleting a missing key) leaves
    // no folder behind.
    Hive empty;
    if (auto changed = change(empty); !changed) return std::unexpected(changed.error());
  }
  if (auto made = CreatePrivateDirectory(*dir); !made) return made;
  // The lock sits on the folder because the file is replaced on each save: writers locking the
  // file could hold locks on two different files at once. It lasts until this descriptor closes on
  // return.
  Descriptor lock(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.get() < 0) return Failf("open {}: {}", *dir, sock::ErrorText(errno));
  // Waits while another writer holds the lock; a signal merely restarts the wait.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Failf("lock {}: {}", *dir, sock::ErrorText(errno));
  }
  const std::string file = JoinPath(*dir, kStoreFile);
  // Must come after the lock is taken. A hive read earlier could lack another process's change,
  // and saving it would undo that change.
  auto hive = Load(file);
  if (!hive) return std::unexpected(hive.error());
  auto changed = change(*hive);
  if (!changed) return std::unexpected(changed.error());
  return *changed ? Save(file, *hive) : base::Ok();
}

// Takes no lock: the file is replaced whole, so a reader gets either the old hive or the new one.
Result<Hive> LoadHive() {
  auto file = StoreFile();
  if (!file) return std::unexpected(file.error());
  return Load(*file);
}

// Keeps just the path and the access right, no hive data. Each call loads the file again, so it
// sees changes made by other processes, including deletion of the key.
class StoredRegistryKey : public RegistryKey {
 public:
  StoredRegistryKey(std::string path, bool writable)
      : path_(std::move(path)), writable_(writable) {}

  Status SetString(std::string_view name, std::string_view value) override {
    return Set(name, RegistryValue(std::string(value)));
  }
  Status SetDWord(std::string_view name, std::uint32_t value) override {
    return Set(name, RegistryValue(value));
  }

  Result<RegistryValue> Get(std::string_view name) const override {
    auto hive = LoadHive();
    if (!hive) return std::unexpected(hive.error());
    const auto key = hive->find(Fold(path_));
    if (key == hive->end()) return Fail(std::string(kKeyDeleted));
    const auto value = key->second.values.find(Fold(name));
    if (value == key->second.values.end())
      return Fail(std::string(kNotFound), base::ErrorKind::NotFound);
    return value->second.value;
  }

 private:
  Status Set(std::string_view name, RegistryValue value) {
    // Refused before Update, so a read-only key neither creates the folder nor waits for the lock.
    if (!writable_) return Fail(std::string(kAccessDenied));
    return Update([&](Hive& hive) -> Result<bool> {
      const auto key = hive.find(Fold(path_));
      // A deleted key isn't brought back by setting a value in it.
      if (key == hive.end()) return Fail(std::string(kKeyDeleted));
      // The value is copied here, not moved: when the name already exists nothing is inserted, and
      // the value is still needed for the assignment below. An existing name keeps its first
      // spelling.
      const auto [stored, added] =
          key->second.values.try_emplace(Fold(name), StoredValue{std::string(name), value});
      if (!added) stored->second.value = std::move(value);
      return true;
    });
  }

  std::string path_;
  bool writable_;
};

}  // namespace

Result<std::unique_ptr<RegistryKey>> CreateUserKey(std::string_view path) {
  if (auto checked = CheckKeyPath(path); !checked) return std::unexpected(checked.error());
  auto created = Update([path](Hive& hive) -> Result<bool> {
    bool changed = false;
    // The key and every parent that is missing, as the system creates them.
    for (std::size_t end = path.find('\\');; end = path.find('\\', end + 1)) {
      // For "Software\Velto\App" end is 8, then 14, then npos, giving "Software", "Software\Velto"
      // and finally the whole path.
      const std::string_view prefix = path.substr(0, end);
      // An existing key keeps its values and spelling. If all of them exist, changed stays false
      // and Update doesn't rewrite the file.
      changed |= hive.try_emplace(Fold(prefix), StoredKey{std::string(prefix), {}}).second;
      if (end == std::string_view::npos) return changed;
    }
  });
  if (!created) return std::unexpected(created.error());
  return std::make_unique<StoredRegistryKey>(std::string(path), true);
}

Result<std::unique_ptr<RegistryKey>> OpenUserKey(std::string_view path) {
  if (auto checked = CheckKeyPath(path); !checked) return std::unexpected(checked.error());
  auto hive = LoadHive();
  if (!hive) return std::unexpected(hive.error());
  // This holds only for the moment of the check; if the key is deleted later, Get on the returned
  // object fails.
  if (!hive->contains(Fold(path))) return Fail(std::string(kNotFound), base::ErrorKind::NotFound);
  return std::make_unique<StoredRegistryKey>(std::string(path), false);
}

Status DeleteUserKey(std::string_view path) {
  if (auto checked = CheckKeyPath(path); !checked) return checked;
  return Update([path](Hive& hive) -> Result<bool> {
    const auto key = hive.find(Fold(path));
    if (key == hive.end()) return Fail(std::string(kNotFound), base::ErrorKind::NotFound);
    // The added backslash keeps a sibling such as "a\bc" from counting as a subkey of "a\b".
    const std::string subkeys = key->first + '\\';
    // Looking at the entry right after the key wouldn't do: "a\b c" sorts between "a\b" and
    // "a\b\x", as a space comes before a backslash. The first path not below the prefix is a
    // subkey if there is one.
    const auto first_subkey = hive.lower_bound(subkeys);
    if (first_subkey != hive.end() && first_subkey->first.starts_with(subkeys))
      return Fail(std::string(kAccessDenied));
    hive.erase(key);
    return true;
  });
}

}  // namespace velto::platform
