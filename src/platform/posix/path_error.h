#pragma once
// How a failed file operation reads everywhere in the program: "<op> <path>: <reason>", and
// ErrorKind::NotFound when the file is not there.
#include <cerrno>
#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/posix/socket.h"

namespace velto::platform {

inline std::unexpected<base::Error> PathError(std::string_view op, std::string_view path,
                                              int code) {
  return std::unexpected(
      base::Error(fmt::format("{} {}: {}", op, path, sock::ErrorText(code)),
                  code == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::Generic));
}

}  // namespace velto::platform
