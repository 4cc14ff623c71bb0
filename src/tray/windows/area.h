#pragma once
// What other programs see of the tray on Windows: the class of its hidden window, and the message
// the notification area sends that window about the icon (NOTIFYICON_VERSION_4 form: the event in
// the low word of lParam, the icon's number in its high word, the anchor point in wParam).
namespace velto::tray::windows {

inline constexpr wchar_t kTrayWindowClass[] = L"veltora notification area";
inline constexpr unsigned kTrayIconMessage = 0x8000 + 1;  // WM_APP + 1
inline constexpr unsigned kTrayIconId = 1;

}  // namespace velto::tray::windows
