/*
 * Supplies system error texts with a lower-case first letter, to sit inside longer messages;
 * network start-up needs no work here.
 */
#include "platform/posix/socket.h"

#include <cctype>
#include <cstring>

#include "platform/net.h"

namespace velto::platform {

void InitNetwork() {}

namespace sock {

std::string ErrorText(int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace sock
}  // namespace velto::platform
