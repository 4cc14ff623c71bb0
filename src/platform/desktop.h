#pragma once
// The desktop a windowless program meets: a message box to explain itself, and the system's
// default handler for an address or a file.
#include <string>

#include "base/error.h"

namespace velto::platform {

// Shows text in an information box with an OK button and waits until the user closes it (Windows).
// Where there is no such box, writes "<caption>: <text>" and a line feed to standard error.
void ShowInformationBox(const std::string& caption, const std::string& text);

// Hands target (an address, or a file's path) to the program the desktop opens it with, without
// waiting: "rundll32 url.dll,FileProtocolHandler <target>" on Windows, "xdg-open <target>"
// elsewhere, each found on PATH.
base::Status OpenWithDefaultHandler(const std::string& target);

}  // namespace velto::platform
