/*
 * Builds a Task Scheduler definition as a small tree of Element values, then prints the tree as
 * indented XML. TaskDocument assembles it from the helpers for trigger, principal, settings and
 * actions, and Write walks it depth first, passing text and attribute values through Escape on the
 * way out. The helpers must therefore hold raw strings, since escaping one earlier would escape it
 * twice. Element names and attribute names are written as they are.
 */
#include "autostart/task_definition.h"

#include <cstdint>
#include <utility>

#include "base/text.h"

namespace velto::autostart::internal {
namespace {

// The schema of task definitions of version 1.2, as Windows publishes it.
constexpr std::string_view kTaskNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";
constexpr std::string_view kDescription = "Keeps this machine reachable through veltora.";

// Text and children exclude each other: with at least one child, Write prints the children and
// ignores the text.
struct Element {
  std::string name{};
  std::vector<std::pair<std::string, std::string>> attributes{};
  std::string text{};               // for an element without children
  std::vector<Element> children{};  // for an element without text
};

Element Text(std::string name, std::string text) {
  return Element{.name = std::move(name), .text = std::move(text)};
}

Element Parent(std::string name, std::vector<Element> children) {
  return Element{.name = std::move(name), .children = std::move(children)};
}

bool InXmlCharacterRange(std::uint32_t rune) {
  return rune == 0x09 || rune == 0x0A || rune == 0x0D || (rune >= 0x20 && rune <= 0xD7FF) ||
         (rune >= 0xE000 && rune <= 0xFFFD) || (rune >= 0x10000 && rune <= 0x10FFFF);
}

// Text and attribute values alike: the five markup characters and tab, line feed and carriage
// return as references (a quote as &#34;), and whatever XML cannot carry as U+FFFD.
std::string Escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    std::uint32_t rune = 0;
    const std::size_t length = base::DecodeRune(value, i, rune);
    // An undecodable byte is consumed alone, so the loop still advances and each such byte becomes
    // its own U+FFFD.
    const std::string_view raw = value.substr(i, length == 0 ? 1 : length);
    i += raw.size();
    if (length == 0 || !InXmlCharacterRange(rune)) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (rune) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += raw;
    }
  }
  return out;
}

void Write(const Element& element, std::size_t depth, std::string& out) {
  out.append(2 * depth, ' ');
  out += '<' + element.name;
  for (const auto& [name, value] : element.attributes)
    out += ' ' + name + "=\"" + Escape(value) + '"';
  out += '>';
  // Text sits directly between the tags, because a line break or indentation added there would
  // become part of the value. An empty element still gets both tags.
  if (element.children.empty()) {
    out += Escape(element.text);
  } else {
    for (const Element& child : element.children) {
      out += '\n';
      Write(child, depth + 1, out);
    }
    out += '\n';
    out.append(2 * depth, ' ');
  }
  out += "</" + element.name + '>';
}

Element LogonTrigger(std::string_view account) {
  Element trigger = Parent("LogonTrigger", {Text("Enabled", "true")});
  // Without a UserId, Task Scheduler fires a logon trigger for any user, so the element is added
  // only for a known account.
  if (!account.empty()) trigger.children.push_back(Text("UserId", std::string(account)));
  return trigger;
}

Element Principal(std::string_view account) {
  Element principal = Parent(
      "Principal", {Text("UserId", std::string(account)), Text("LogonType", "InteractiveToken"),
                    Text("RunLevel", "LeastPrivilege")});
  // Actions repeats this id in its Context attribute, which binds the action to this account, so
  // the two strings must stay equal.
  principal.attributes = {{"id", "Author"}};
  return principal;
}

// These settings let a long-lived agent keep running: PT0S means no execution time limit, the
// battery conditions are off, and IgnoreNew drops a second start while an instance runs.
Element Settings() {
  return Parent(
      "Settings",
      {Text("MultipleInstancesPolicy", "IgnoreNew"), Text("DisallowStartIfOnBatteries", "false"),
       Text("StopIfGoingOnBatteries", "false"), Text("StartWhenAvailable", "true"),
       Text("RunOnlyIfNetworkAvailable", "false"), Text("Enabled", "true"), Text("Hidden", "false"),
       Text("ExecutionTimeLimit", "PT0S"), Text("Priority", "7")});
}

Element Actions(std::string_view program, const std::vector<std::string>& args) {
  Element exec = Parent("Exec", {Text("Command", std::string(program))});
  // The Arguments element is left out when the joined line is empty, which is the case for no
  // arguments and for a single empty one.
  if (std::string arguments = joinArgs(args); !arguments.empty())
    exec.children.push_back(Text("Arguments", arguments));
  Element actions = Parent("Actions", {std::move(exec)});
  actions.attributes = {{"Context", "Author"}};
  return actions;
}

}  // namespace

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i > 0) out += ' ';
    if (arg.find_first_of(" \"") == std::string::npos) {
      out += arg;
      continue;
    }
    out += '"';
    for (const char c : arg) {
      // For example, say "hi" comes out as "say \"hi\"", while an argument such as up never
      // reaches this loop.
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string TaskDocument(std::string_view account, std::string_view program,
                         const std::vector<std::string>& args) {
  Element task = Parent(
      "Task", {Parent("RegistrationInfo", {Text("Description", std::string(kDescription))}),
               Parent("Triggers", {LogonTrigger(account)}),
               Parent("Principals", {Principal(account)}), Settings(), Actions(program, args)});
  task.attributes = {{"xmlns", std::string(kTaskNamespace)}, {"version", "1.2"}};
  // The string is UTF-8 at this point although the declaration names UTF-16, so it has to be
  // converted before its bytes match the declaration.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  Write(task, 0, out);
  out += '\n';
  return out;
}

}  // namespace velto::autostart::internal
