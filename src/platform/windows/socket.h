#pragma once
// The WinSock side of the socket layer used by platform/net.cpp.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

namespace velto::platform::sock {

using Native = SOCKET;
inline const Native kInvalid = INVALID_SOCKET;
inline constexpr int kShutdownWrite = SD_SEND;
inline constexpr int kShutdownBoth = SD_BOTH;
inline constexpr int kSendFlags = 0;

inline int CloseNative(Native s) { return ::closesocket(s); }
inline int Poll(pollfd* fds, unsigned count, int timeout_ms) {
  return ::WSAPoll(fds, count, timeout_ms);
}
inline int LastError() { return ::WSAGetLastError(); }
inline bool ConnectInProgress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }
inline bool Interrupted(int code) { return code == WSAEINTR; }
inline bool WouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAENOBUFS; }
// Nobody listens there: a TCP connect turned away, or a connected UDP socket told by ICMP
// "port unreachable".
inline bool Refused(int code) { return code == WSAECONNRESET || code == WSAECONNREFUSED; }
// WSAPoll counts in milliseconds: round up so a short wait does not turn into a busy loop.
inline int PollFor(pollfd* fds, unsigned count, std::chrono::nanoseconds timeout) {
  if (timeout.count() < 0) return ::WSAPoll(fds, count, -1);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return ::WSAPoll(fds, count, static_cast<int>(ms > 0x7fffffff ? 0x7fffffff : ms));
}
inline bool SetNonBlocking(Native s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}
// shutdown() does not end a recv() blocked in another thread, as it does elsewhere: cancel it.
inline void CancelBlockedCalls(Native s) { ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr); }
// The system's message for a WinSock error code, without the trailing line break.
std::string ErrorText(int code);
// getaddrinfo reports WinSock error codes.
inline std::string LookupErrorText(int code) { return ErrorText(code); }

}  // namespace velto::platform::sock
