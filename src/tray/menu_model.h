#pragma once
// What a backend shows: the icon, the tooltip and the menu entries, kept under one lock so that the
// tray's threads can change them while the backend's thread reads them. Backends derive from it and
// learn of each change through Changed(), on the thread that made it.
#include <mutex>
#include <string>
#include <vector>

#include "tray/notification_area.h"

namespace velto::tray {

struct MenuEntry {
  bool separator = false;
  std::string title = {};
  std::string tooltip = {};
  bool enabled = true;
  bool visible = true;
};

// A copy of everything shown, taken at one instant.
struct Picture {
  std::vector<unsigned char> icon = {};  // ICO bytes; empty until set
  std::string tooltip = {};
  std::vector<MenuEntry> entries = {};  // entries[id] is the item or separator numbered id
};

class ModelledArea : public NotificationArea {
 public:
  void SetIcon(std::span<const unsigned char> ico) final;
  void SetTooltip(const std::string& text) final;
  ItemId AddItem(const std::string& title, const std::string& tooltip) final;
  void AddSeparator() final;
  void SetTitle(ItemId item, const std::string& title) final;
  void Disable(ItemId item) final;
  void Show(ItemId item) final;
  void Hide(ItemId item) final;

  Picture Snapshot() const;
  // Whether id names an item (not a separator) that is enabled and shown: the only ones clickable.
  bool Clickable(ItemId id) const;

 protected:
  enum class Change { Icon, Tooltip, Menu };
  // Called after each change, outside the lock. A change that changes nothing is not reported.
  virtual void Changed(Change what) = 0;

 private:
  template <typename Edit>
  void EditEntry(ItemId item, Edit edit);

  mutable std::mutex mutex_;
  Picture picture_;
};

}  // namespace velto::tray
