#pragma once
// What the stand-in Task Scheduler takes from a task file: the program to start, its arguments,
// whether a logon starts it, and the accounts the file names.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::standins {

struct TaskDefinition {
  std::string command;                // Task/Actions/Exec/Command of the first Exec action
  std::string arguments;              // its Arguments, one command line; empty when there are none
  bool starts_at_logon = false;       // an enabled LogonTrigger
  std::vector<std::string> user_ids;  // the UserId of the principal and of each logon trigger
};

// Reads a task file as Task Scheduler takes it: UTF-16LE with its byte order mark, well-formed XML
// with a Task root and Task/Actions/Exec/Command. The error says what is wrong.
base::Result<TaskDefinition> ReadTaskDefinition(std::string_view file_bytes);

}  // namespace velto::standins
