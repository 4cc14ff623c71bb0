#pragma once
// The task definition Task Scheduler is given, serialised byte for byte as schtasks /XML reads it.
#include <string>
#include <string_view>
#include <vector>

namespace velto::autostart::internal {

// The command line Task Scheduler hands the program: arguments with a space or a double quote are
// wrapped in double quotes with their quotes escaped by a backslash; backslashes are never
// doubled; the rest, the empty argument included, as they are; joined by single spaces.
std::string joinArgs(const std::vector<std::string>& args);

// The task definition in UTF-8: the XML declaration, the Task element indented by two spaces per
// level with line feeds only, and a final line feed. account (DOMAIN\user) runs the task and is
// the user whose logon starts it; the task runs program with args.
std::string TaskDocument(std::string_view account, std::string_view program,
                         const std::vector<std::string>& args);

}  // namespace velto::autostart::internal
