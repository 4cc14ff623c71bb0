/*
 * Shows an information box without an owner window and blocks the calling thread until it is
 * closed.
 */
#include <windows.h>

#include "platform/desktop.h"
#include "platform/windows/text.h"

namespace velto::platform {

void ShowInformationBox(const std::string& caption, const std::string& text) {
  MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace velto::platform
