/*
 * Reads and writes values under the current user's registry hive. A key is opened or created by
 * path and handed out as an owned object whose handle closes with it; its methods widen names to
 * UTF-16, call the system and turn a failing code into an error. Reading takes two calls, one for
 * type and size and one for the data, so the value may change in between.
 */
#include "platform/registry.h"

#include <windows.h>

#include "platform/windows/text.h"

namespace velto::platform {
namespace {

// The registry functions return their error instead of setting the thread's last error.
std::unexpected<base::Error> RegistryError(LSTATUS code) {
  // A missing key or value gets its own kind, so callers can tell "not there" from a real failure.
  return base::Fail(
      SystemMessage(static_cast<unsigned long>(code)),
      code == ERROR_FILE_NOT_FOUND ? base::ErrorKind::NotFound : base::ErrorKind::Generic);
}

base::Status SetValue(HKEY key, std::string_view name, DWORD type, const void* data,
                      std::size_t size) {
  // The size counts bytes, not characters, and for REG_SZ it has to include the terminator.
  const LSTATUS code = RegSetValueExW(key, Widen(name).c_str(), 0, type,
                                      static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  if (code != ERROR_SUCCESS) return RegistryError(code);
  return base::Ok();
}

// REG_SZ data: the text and its terminator, in UTF-16.
base::Result<RegistryValue> ReadString(HKEY key, const std::wstring& name, DWORD size) {
  // The value may grow between the two calls; the system then says how much it needs now.
  while (true) {
    // The size is in bytes: "ab" is stored as 6, which gives 3 units plus 1 spare, an 8-byte
    // buffer.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    const LSTATUS code =
        RegGetValueW(key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
    if (code == ERROR_MORE_DATA) {
      size = bytes;
      continue;
    }
    if (code != ERROR_SUCCESS) return RegistryError(code);
    // On success bytes holds what was really copied, terminator included: 6 for "ab" leaves 3
    // units, and the loop below strips the terminator.
    text.resize(bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return RegistryValue(Narrow(text));
  }
}

// Owns the handle and closes it exactly once, which is why copying is deleted.
class SystemKey : public RegistryKey {
 public:
  explicit SystemKey(HKEY key) : key_(key) {}
  ~SystemKey() override { RegCloseKey(key_); }
  SystemKey(const SystemKey&) = delete;
  SystemKey& operator=(const SystemKey&) = delete;

  base::Status SetString(std::string_view name, std::string_view value) override {
    const std::wstring text = Widen(value);
    return SetValue(key_, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }

  base::Status SetDWord(std::string_view name, std::uint32_t value) override {
    const DWORD number = value;
    return SetValue(key_, name, REG_DWORD, &number, sizeof number);
  }

  base::Result<RegistryValue> Get(std::string_view name) const override {
    const std::wstring wide_name = Widen(name);
    DWORD type = REG_NONE;
    DWORD size = 0;
    // With no data buffer this call only reports type and size. The flags admit strings and
    // DWORDs; a value of another type, such as REG_BINARY, fails here.
    const LSTATUS code = RegGetValueW(key_, nullptr, wide_name.c_str(),
                                      RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &type, nullptr, &size);
    if (code != ERROR_SUCCESS) return RegistryError(code);
    if (type == REG_SZ) return ReadString(key_, wide_name, size);
    DWORD number = 0;
    size = sizeof number;
    // Asks for REG_DWORD alone, so a value that has turned into a string since the first call
    // gives an error instead of misread bytes.
    if (const LSTATUS read = RegGetValueW(key_, nullptr, wide_name.c_str(), RRF_RT_REG_DWORD,
                                          nullptr, &number, &size);
        read != ERROR_SUCCESS) {
      return RegistryError(read);
    }
    return RegistryValue(std::uint32_t{number});
  }

 private:
  HKEY key_;
};

}  // namespace

base::Result<std::unique_ptr<RegistryKey>> CreateUserKey(std::string_view path) {
  HKEY key = nullptr;
  // Opens the key if it exists, otherwise creates it along with missing parents.
  const LSTATUS code =
      RegCreateKeyExW(HKEY_CURRENT_USER, Widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr);
  if (code != ERROR_SUCCESS) return RegistryError(code);
  return std::make_unique<SystemKey>(key);
}

base::Result<std::unique_ptr<RegistryKey>> OpenUserKey(std::string_view path) {
  HKEY key = nullptr;
  // Query access only: setting a value through this key is denied by the system.
  const LSTATUS code =
      RegOpenKeyExW(HKEY_CURRENT_USER, Widen(path).c_str(), 0, KEY_QUERY_VALUE, &key);
  if (code != ERROR_SUCCESS) return RegistryError(code);
  return std::make_unique<SystemKey>(key);
}

base::Status DeleteUserKey(std::string_view path) {
  // The system refuses to delete a key that still has subkeys.
  const LSTATUS code = RegDeleteKeyW(HKEY_CURRENT_USER, Widen(path).c_str());
  if (code != ERROR_SUCCESS) return RegistryError(code);
  return base::Ok();
}

}  // namespace velto::platform
