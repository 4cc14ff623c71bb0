#pragma once
// How a failed file operation reads everywhere in the program: "<op> <path>: <reason>", and
// ErrorKind::NotFound when the file or its folder is not there.
#include <windows.h>

#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/windows/text.h"

namespace velto::platform {

inline std::unexpected<base::Error> PathError(std::string_view op, std::string_view path,
                                              DWORD code) {
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return std::unexpected(
      base::Error(fmt::format("{} {}: {}", op, path, SystemMessage(code)),
                  missing ? base::ErrorKind::NotFound : base::ErrorKind::Generic));
}

}  // namespace velto::platform
