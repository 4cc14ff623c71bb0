/*
 * Shows a message by writing it to standard error as "caption: text" and flushing.
 */
#include <cstdio>

#include "platform/desktop.h"

namespace velto::platform {

void ShowInformationBox(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace velto::platform
