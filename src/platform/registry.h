#pragma once
// The current user's registry hive (HKEY_CURRENT_USER). A key is named by its path below the hive,
// names joined by backslashes ("Software\\Vendor\\Program"); key and value names match without
// regard to letter case. Values are text (REG_SZ) or 32-bit numbers (REG_DWORD).
//
// On Windows this is the system registry. Elsewhere a stand-in keeps the hive in one JSON file,
// $HOME/.velto-registry/HKCU.json, replaced atomically on every change. There a key path is only a
// name inside that file, never a file path; the file is read as untrusted (at most 1 MiB, and a
// damaged one fails with an error naming it); ASCII letters match without regard to case.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace velto::platform {

// A REG_SZ value holds text, a REG_DWORD value a number.
using RegistryValue = std::variant<std::string, std::uint32_t>;

// An open key; closed when destroyed. Errors carry the system's text only (the stand-in's name its
// file when that is the cause); callers add which operation failed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  virtual base::Status SetString(std::string_view name, std::string_view value) = 0;
  virtual base::Status SetDWord(std::string_view name, std::uint32_t value) = 0;
  // The value with its type; ErrorKind::NotFound when the key has no value of that name. A value of
  // any other type fails.
  virtual base::Result<RegistryValue> Get(std::string_view name) const = 0;
};

// Opens the key at path, creating it and its missing parents first, with the rights to set values
// and read them. Existing values stay as they are.
base::Result<std::unique_ptr<RegistryKey>> CreateUserKey(std::string_view path);

// Opens an existing key to read its values (setting them is refused); ErrorKind::NotFound when it
// does not exist.
base::Result<std::unique_ptr<RegistryKey>> OpenUserKey(std::string_view path);

// Deletes the key at path with its values. A key that has subkeys is not deleted and fails (as
// "Access is denied"); ErrorKind::NotFound when it does not exist (on Windows exactly when the
// system answers ERROR_FILE_NOT_FOUND).
base::Status DeleteUserKey(std::string_view path);

}  // namespace velto::platform
