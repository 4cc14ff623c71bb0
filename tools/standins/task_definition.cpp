#include "standins/task_definition.h"

#include <initializer_list>

#include <fmt/format.h>

#include "base/text.h"
#include "standins/xml.h"

namespace velto::standins {
namespace {

// The element at path below element; nullptr when a step is missing.
const XmlElement* Find(const XmlElement& element, std::initializer_list<std::string_view> path) {
  const XmlElement* at = &element;
  for (const std::string_view step : path) {
    if (at == nullptr) return nullptr;
    at = at->Child(step);
  }
  return at;
}

// Strings keep their white space, as the schema's string type does.
std::string Text(const XmlElement* element) {
  return element == nullptr ? std::string() : element->text;
}

// A trigger is enabled unless its Enabled says false (a boolean, so white space around it counts
// not).
bool Enabled(const XmlElement& trigger) {
  return base::TrimSpace(Text(trigger.Child("Enabled"))) != "false";
}

void ReadLogonTriggers(const XmlElement& task, TaskDefinition& definition) {
  const XmlElement* triggers = task.Child("Triggers");
  if (triggers == nullptr) return;
  for (const XmlElement& trigger : triggers->children) {
    if (trigger.name != "LogonTrigger") continue;
    if (Enabled(trigger)) definition.starts_at_logon = true;
    if (const XmlElement* user = trigger.Child("UserId")) definition.user_ids.push_back(Text(user));
  }
}

}  // namespace

base::Result<TaskDefinition> ReadTaskDefinition(std::string_view file_bytes) {
  auto text = DecodeUtf16File(file_bytes);
  if (!text) return std::unexpected(text.error());
  auto root = ParseXml(*text);
  if (!root) return std::unexpected(root.error());
  if (root->name != "Task") return base::Failf("the root element is <{}>, not <Task>", root->name);

  TaskDefinition definition;
  const XmlElement* exec = Find(*root, {"Actions", "Exec"});
  definition.command = Text(Find(*root, {"Actions", "Exec", "Command"}));
  if (exec == nullptr || definition.command.empty())
    return base::Fail("the task has no Task/Actions/Exec/Command");
  definition.arguments = Text(exec->Child("Arguments"));
  if (const XmlElement* user = Find(*root, {"Principals", "Principal", "UserId"}))
    definition.user_ids.push_back(Text(user));
  ReadLogonTriggers(*root, definition);
  return definition;
}

}  // namespace velto::standins
