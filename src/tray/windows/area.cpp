// The taskbar's notification area: one icon, owned by a hidden top-level window on Run's thread
// (a message-only window would never hear TaskbarCreated, so the icon would not come back after
// Explorer restarts). Other threads only post to that window; everything else happens on it.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>
#include <windowsx.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "platform/windows/text.h"
#include "tray/menu_model.h"
#include "tray/windows/area.h"
#include "tray/windows/parts.h"

namespace velto::tray::windows {
namespace {

constexpr UINT kRefresh = WM_APP + 2;  // wParam: the Change to show
constexpr UINT kEnd = WM_APP + 3;

struct IconDestroyer {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using OwnedIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroyer>;

struct MenuDestroyer {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using OwnedMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

// The ICO's image for the size, as the shell wants it; none when the bytes hold no usable image.
OwnedIcon LoadIco(std::span<const unsigned char> ico, int size) {
  const auto image = IcoImageFor(ico, size);
  if (!image) return nullptr;
  // The API reads the bytes only; its parameter predates const.
  auto* bytes = const_cast<PBYTE>(image->data());
  return OwnedIcon(CreateIconFromResourceEx(bytes, static_cast<DWORD>(image->size()), TRUE,
                                            0x00030000, size, size, LR_DEFAULTCOLOR));
}

// Items and separators in the model's order, hidden ones left out; an item's command is its id + 1,
// since 0 means "no command".
OwnedMenu PopupMenu(const Picture& picture) {
  OwnedMenu menu(CreatePopupMenu());
  if (!menu) return nullptr;
  for (std::size_t id = 0; id < picture.entries.size(); ++id) {
    const MenuEntry& entry = picture.entries[id];
    if (entry.separator) {
      AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
    } else if (entry.visible) {
      AppendMenuW(menu.get(), MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED), id + 1,
                  platform::Widen(MenuTitle(entry.title)).c_str());
    }
  }
  return menu;
}

// The window class for as long as Run needs it; another area of the process may hold it already.
class WindowClass {
 public:
  explicit WindowClass(WNDPROC procedure) {
    WNDCLASSEXW description{};
    description.cbSize = sizeof description;
    description.lpfnWndProc = procedure;
    description.hInstance = GetModuleHandleW(nullptr);
    description.lpszClassName = kTrayWindowClass;
    registered_ = RegisterClassExW(&description) != 0;
    usable_ = registered_ || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }
  ~WindowClass() {
    if (registered_) UnregisterClassW(kTrayWindowClass, GetModuleHandleW(nullptr));
  }
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;

  bool usable() const { return usable_; }

 private:
  bool registered_ = false, usable_ = false;
};

class WindowsArea final : public ModelledArea {
 public:
  void Run(const Handlers& handlers) override;
  void Quit() override;

 protected:
  void Changed(Change what) override;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  bool Open();
  void RunWithoutWindow(const Handlers& handlers);
  NOTIFYICONDATAW IconData(UINT flags) const;
  void LoadPicture();
  void AddIcon();
  void ModifyIcon(UINT flags);
  void RemoveIcon();
  void ShowMenu(HWND window, POINT at);
  void End(HWND window);

  // What other threads use: the window to post to (while it exists) and whether Quit was called.
  std::mutex mutex_;
  std::condition_variable quit_;
  HWND window_ = nullptr;
  bool quitting_ = false;

  // The rest belongs to Run's thread.
  const Handlers* handlers_ = nullptr;
  UINT taskbar_created_ = 0;
  OwnedIcon icon_;
  bool icon_added_ = false;
  bool menu_open_ = false;
  bool end_after_menu_ = false;
};

void WindowsArea::Run(const Handlers& handlers) {
  {
    std::lock_guard lock(mutex_);
    if (quitting_) return;
  }
  handlers_ = &handlers;
  // Before the process's first window: the icon and the menu are then drawn at each monitor's own
  // scale instead of being stretched by the system. Fails harmlessly when already chosen.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const WindowClass window_class(Procedure);
  if (!window_class.usable() || !Open()) return RunWithoutWindow(handlers);
  handlers.ready();
  LoadPicture();
  AddIcon();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  icon_.reset();
  handlers_ = nullptr;
}

// Creates the window; false when it cannot be made or Quit came first (and then there is none).
bool WindowsArea::Open() {
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  HWND window = CreateWindowExW(0, kTrayWindowClass, L"veltora", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, GetModuleHandleW(nullptr), this);
  if (window == nullptr) {
    base::log::Printf("notification area: cannot create its window ({}); running without an icon",
                      platform::SystemMessage(GetLastError()));
    return false;
  }
  std::lock_guard lock(mutex_);
  if (quitting_) {
    DestroyWindow(window);
    return false;
  }
  window_ = window;
  return true;
}

// Where no window can exist (no desktop at all), the agent still runs until Quit.
void WindowsArea::RunWithoutWindow(const Handlers& handlers) {
  {
    std::lock_guard lock(mutex_);
    if (quitting_) return;
  }
  handlers.ready();
  std::unique_lock lock(mutex_);
  quit_.wait(lock, [&] { return quitting_; });
}

void WindowsArea::Quit() {
  std::lock_guard lock(mutex_);
  if (std::exchange(quitting_, true)) return;
  if (window_ != nullptr) PostMessageW(window_, kEnd, 0, 0);
  quit_.notify_all();
}

void WindowsArea::Changed(Change what) {
  if (what == Change::Menu) return;  // the menu is built afresh each time it opens
  std::lock_guard lock(mutex_);
  if (window_ != nullptr) PostMessageW(window_, kRefresh, static_cast<WPARAM>(what), 0);
}

LRESULT CALLBACK WindowsArea::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* area = reinterpret_cast<WindowsArea*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (area == nullptr || area->handlers_ == nullptr)
    return DefWindowProcW(window, message, wparam, lparam);
  // Nothing may unwind through the system's code that called us.
  try {
    return area->Handle(window, message, wparam, lparam);
  } catch (const std::exception& e) {
    base::log::Printf("notification area: {}", e.what());
  } catch (...) {
    base::log::Write("notification area: unknown failure");
  }
  return 0;
}

LRESULT WindowsArea::Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_created_) {
    // Explorer started again, or the screen's scale changed: a new taskbar without our icon.
    icon_added_ = false;
    LoadPicture();
    AddIcon();
    return 0;
  }
  switch (message) {
    case kTrayIconMessage:
      if (const UINT event = LOWORD(lparam);
          event == WM_CONTEXTMENU || event == NIN_SELECT || event == NIN_KEYSELECT)
        ShowMenu(window, POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
      return 0;
    case kRefresh:
      if (static_cast<Change>(wparam) == Change::Icon) LoadPicture();
      ModifyIcon(static_cast<Change>(wparam) == Change::Icon ? NIF_ICON : NIF_TIP | NIF_SHOWTIP);
      return 0;
    case WM_COMMAND:
      if (HIWORD(wparam) == 0 && lparam == 0 && Clickable(LOWORD(wparam) - 1))
        handlers_->clicked(LOWORD(wparam) - 1);
      return 0;
    case WM_DPICHANGED:
      LoadPicture();
      ModifyIcon(NIF_ICON);
      return 0;
    case WM_ENDSESSION:
      // The system may end the process as soon as this returns: the agent is stopped (its
      // connection closed) first, then the icon goes. Waiting here is safe: nothing the agent or
      // the tray's tasks do waits on this thread (they only post to it).
      if (wparam) {
        if (handlers_->ending) handlers_->ending();
        RemoveIcon();
        Quit();
      }
      return 0;
    case kEnd:
      End(window);
      return 0;
    case WM_DESTROY:
      RemoveIcon();
      {
        std::lock_guard lock(mutex_);
        window_ = nullptr;
      }
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

NOTIFYICONDATAW WindowsArea::IconData(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kTrayIconId;
  data.uFlags = flags;
  data.uCallbackMessage = kTrayIconMessage;
  data.hIcon = icon_.get();
  if (flags & NIF_TIP) {
    const std::wstring tip = platform::Widen(Snapshot().tooltip);
    const std::size_t kept = Utf16Fit<wchar_t>(tip, std::size(data.szTip) - 1);
    tip.copy(data.szTip, kept);
    data.szTip[kept] = L'\0';
  }
  return data;
}

// The picture at the small-icon size of the window's monitor, replacing the one shown.
void WindowsArea::LoadPicture() {
  const UINT dpi = GetDpiForWindow(window_);
  icon_ = LoadIco(Snapshot().icon,
                  GetSystemMetricsForDpi(SM_CXSMICON, dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI));
}

// Fails while there is no taskbar; TaskbarCreated then brings the icon.
void WindowsArea::AddIcon() {
  NOTIFYICONDATAW data = IconData(NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icon_ ? NIF_ICON : 0));
  // A busy Explorer may time out an add it carries out all the same; the icon is then there to
  // modify.
  icon_added_ = Shell_NotifyIconW(NIM_ADD, &data) || Shell_NotifyIconW(NIM_MODIFY, &data);
  if (!icon_added_) return;
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
}

void WindowsArea::ModifyIcon(UINT flags) {
  if (!icon_added_) return AddIcon();
  NOTIFYICONDATAW data = IconData(flags);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void WindowsArea::RemoveIcon() {
  if (!std::exchange(icon_added_, false)) return;
  NOTIFYICONDATAW data = IconData(0);
  Shell_NotifyIconW(NIM_DELETE, &data);
}

// The menu as the model stands now, until the user picks an item or clicks elsewhere. The window
// must be in the foreground for a click elsewhere to close it, and the message after it lets the
// next click open it again.
void WindowsArea::ShowMenu(HWND window, POINT at) {
  if (menu_open_) return;
  const OwnedMenu menu = PopupMenu(Snapshot());
  if (!menu) return;
  SetForegroundWindow(window);
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  menu_open_ = true;
  TrackPopupMenuEx(menu.get(), align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, window,
                   nullptr);
  menu_open_ = false;
  PostMessageW(window, WM_NULL, 0, 0);
  if (end_after_menu_) DestroyWindow(window);
}

// Quit ends the loop through the window's end; an open menu is closed first, since its loop still
// runs inside ShowMenu.
void WindowsArea::End(HWND window) {
  if (menu_open_) {
    end_after_menu_ = true;
    EndMenu();
    return;
  }
  DestroyWindow(window);
}

}  // namespace

}  // namespace velto::tray::windows

namespace velto::tray {

std::unique_ptr<NotificationArea> MakeNotificationArea() {
  return std::make_unique<windows::WindowsArea>();
}

}  // namespace velto::tray
