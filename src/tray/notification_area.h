#pragma once
// The notification-area icon and its menu, as the tray drives it: a picture, a tooltip and a flat
// menu of items and separators whose clicks come back to the tray. Each system shows it its own way
// (the Windows notification area, a StatusNotifierItem on a Linux desktop); the tray sees only
// this.
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace velto::tray {

// An item of the menu, handed out by AddItem. Items and separators take the numbers 0, 1, 2, ... in
// the order they are added, so an item's number is also its place in the menu.
using ItemId = int;

struct Handlers {
  std::function<void()> ready;          // once, when the icon can be shown
  std::function<void(ItemId)> clicked;  // for each click on an enabled item
  // Once, when the user's session ends (sign-out, shutdown): the system may end the process as soon
  // as it returns, so it quits and finishes what must not be cut short. Run then returns as after
  // Quit.
  std::function<void()> ending = {};
};

// Every operation but Run may be called from any thread, before, during or after Run: a backend
// keeps the menu itself and shows what it holds. Handlers run on the backend's own thread and must
// not wait for it.
class NotificationArea {
 public:
  virtual ~NotificationArea() = default;

  // Shows the icon, calls handlers.ready, delivers clicks, and returns once Quit has been called
  // (at once when it was called before), with the icon gone. Called once.
  virtual void Run(const Handlers& handlers) = 0;
  // Ends Run. Any number of times; only the first counts.
  virtual void Quit() = 0;

  // The picture, as the bytes of an ICO file (PNG or bitmap entries, one or more sizes).
  virtual void SetIcon(std::span<const unsigned char> ico) = 0;
  // The icon's tooltip, UTF-8.
  virtual void SetTooltip(const std::string& text) = 0;

  // A new enabled, shown item at the end of the menu.
  virtual ItemId AddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetTitle(ItemId item, const std::string& title) = 0;
  // Greyed out, and no click is delivered for it.
  virtual void Disable(ItemId item) = 0;
  virtual void Show(ItemId item) = 0;
  virtual void Hide(ItemId item) = 0;
};

// This system's notification area: on Windows the taskbar's; elsewhere a StatusNotifierItem on the
// session bus while a watcher is there to show it, and nothing visible otherwise.
std::unique_ptr<NotificationArea> MakeNotificationArea();

}  // namespace velto::tray
