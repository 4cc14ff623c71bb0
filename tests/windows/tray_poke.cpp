// Does to a running veltod what the desktop does, for scripts/windows/e2e.sh: finds the tray's
// hidden window by its class and sends it the notification area's messages, a menu command, or the
// session's end; or closes a message box by its title.
//
//   tray_poke menu            open the icon's menu; prints the menu's rectangle "x y width height"
//   tray_poke command <n>     the WM_COMMAND a click on the menu's item number n - 1 sends
//   tray_poke end-session     sign-out as the system does it: WM_QUERYENDSESSION, WM_ENDSESSION,
//   and the
//                             process ended as soon as that returns
//   tray_poke close-box <title>  closes the message box of that title
// Each waits up to 30 s for its window; exit status 0 when done, 1 with the reason otherwise.
// command and end-session print when they sent their message, in milliseconds since 1970, since
// starting a program under wine takes a while of its own.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "tray/windows/area.h"

namespace {

constexpr int kWaitMs = 30000, kStepMs = 100;

HWND WaitForWindow(const wchar_t* window_class, const wchar_t* title) {
  for (int waited = 0; waited < kWaitMs; waited += kStepMs) {
    if (HWND window = FindWindowW(window_class, title); window != nullptr) return window;
    Sleep(kStepMs);
  }
  return nullptr;
}

void PrintNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100 ns since 1601; 11644473600000 ms lie between 1601 and 1970.
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  std::printf("%llu\n", ticks / 10000 - 11644473600000ULL);
  std::fflush(stdout);
}

int Fail(const char* what) {
  std::fprintf(stderr, "tray_poke: %s (error %lu)\n", what, GetLastError());
  return 1;
}

int OpenMenu(HWND tray) {
  // The anchor the notification area gives: where the icon was clicked.
  const WPARAM anchor = MAKEWPARAM(200, 300);
  if (!PostMessageW(tray, velto::tray::windows::kTrayIconMessage, anchor,
                    MAKELPARAM(WM_CONTEXTMENU, velto::tray::windows::kTrayIconId)))
    return Fail("cannot post the icon's message");
  for (int waited = 0; waited < kWaitMs; waited += kStepMs) {
    HWND menu = FindWindowW(L"#32768", nullptr);
    RECT r;
    if (menu != nullptr && IsWindowVisible(menu) && GetWindowRect(menu, &r)) {
      std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
      return 0;
    }
    Sleep(kStepMs);
  }
  return Fail("no menu opened");
}

int EndSession(HWND tray) {
  DWORD pid = 0;
  GetWindowThreadProcessId(tray, &pid);
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return Fail("cannot open the tray's process");
  DWORD_PTR answer = 0;
  PrintNow();
  SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, kWaitMs,
                      &answer);
  PrintNow();
  const bool ended = SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                         kWaitMs, &answer);
  PrintNow();
  TerminateProcess(process, 1);
  WaitForSingleObject(process, kWaitMs);
  CloseHandle(process);
  return ended ? 0 : Fail("WM_ENDSESSION was not answered");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring verb = argc > 1 ? argv[1] : L"";
  if (verb == L"close-box" && argc == 3) {
    HWND box = WaitForWindow(L"#32770", argv[2]);
    return box != nullptr && PostMessageW(box, WM_CLOSE, 0, 0)
               ? 0
               : Fail("no message box of that title");
  }
  HWND tray = WaitForWindow(velto::tray::windows::kTrayWindowClass, nullptr);
  if (tray == nullptr) return Fail("no tray window");
  if (verb == L"menu" && argc == 2) return OpenMenu(tray);
  if (verb == L"end-session" && argc == 2) return EndSession(tray);
  if (verb == L"command" && argc == 3) {
    const auto command = static_cast<WORD>(std::wcstoul(argv[2], nullptr, 10));
    PrintNow();
    return PostMessageW(tray, WM_COMMAND, MAKEWPARAM(command, 0), 0)
               ? 0
               : Fail("cannot post the command");
  }
  std::fprintf(stderr, "usage: tray_poke menu | command <n> | end-session | close-box <title>\n");
  return 2;
}
