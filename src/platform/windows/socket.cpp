/*
 * Requests WinSock 2.2 a single time per process, even when several threads ask at once, and words
 * socket error codes through the system's messages.
 */
#include "platform/windows/socket.h"

#include <mutex>

#include "platform/net.h"
#include "platform/windows/text.h"

namespace velto::platform {

void InitNetwork() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

namespace sock {

std::string ErrorText(int code) { return SystemMessage(static_cast<unsigned long>(code)); }

}  // namespace sock
}  // namespace velto::platform
