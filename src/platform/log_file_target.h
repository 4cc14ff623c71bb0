#pragma once
// The system's half of LogFile: the open file, and the process's standard output and standard
// error pointed at it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::platform::log_file {

class Target {
 public:
  virtual ~Target() = default;
  // The file's size now, with what every handle of this process added; 0 when it cannot be read.
  virtual std::uint64_t Size() const = 0;
  // Appends text whole, at the file's end; what cannot be written is dropped.
  virtual void Append(std::string_view text) = 0;
};

// Opens path for appending (created owner-only, 0600), failing when a file is there already and
// must_be_new is set, and makes it the process's standard output and standard error. The file may
// be renamed while open. Errors read "open <path>: <reason>" or "redirect output to <path>: ...".
base::Result<std::unique_ptr<Target>> OpenAsStandardOutput(const std::string& path,
                                                           bool must_be_new);

}  // namespace velto::platform::log_file
