#include "platform/environment.h"

#include <windows.h>

#include "platform/windows/text.h"

namespace velto::platform {

std::optional<std::string> GetEnvironment(std::string_view name) {
  const std::wstring wide_name = Widen(name);
  SetLastError(ERROR_SUCCESS);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  // An empty value reports size 1 (the terminator); an unset one reports 0 with an error.
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  return Narrow(value);
}

}  // namespace velto::platform
