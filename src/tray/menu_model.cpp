/*
 * Each setter edits the stored picture under the mutex, releases it and then calls Changed, so a
 * backend may take a Snapshot inside that call without deadlock. Edits that alter nothing return
 * before the call. Entries are appended and never removed, which keeps an id valid as an index.
 */
#include "tray/menu_model.h"

#include <algorithm>
#include <utility>

namespace velto::tray {

void ModelledArea::SetIcon(std::span<const unsigned char> ico) {
  {
    std::lock_guard lock(mutex_);
    if (std::equal(ico.begin(), ico.end(), picture_.icon.begin(), picture_.icon.end())) return;
    picture_.icon.assign(ico.begin(), ico.end());
  }
  Changed(Change::Icon);
}

void ModelledArea::SetTooltip(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (picture_.tooltip == text) return;
    picture_.tooltip = text;
  }
  Changed(Change::Tooltip);
}

ItemId ModelledArea::AddItem(const std::string& title, const std::string& tooltip) {
  ItemId id;
  {
    std::lock_guard lock(mutex_);
    // The size before the push is the new index: after two items and a separator, the next id is
    // 3.
    id = static_cast<ItemId>(picture_.entries.size());
    picture_.entries.push_back({.title = title, .tooltip = tooltip});
  }
  Changed(Change::Menu);
  return id;
}

void ModelledArea::AddSeparator() {
  {
    std::lock_guard lock(mutex_);
    picture_.entries.push_back({.separator = true});
  }
  Changed(Change::Menu);
}

// Applies edit to the item numbered item, if there is one; reports a change when it made one.
template <typename Edit>
void ModelledArea::EditEntry(ItemId item, Edit edit) {
  {
    std::lock_guard lock(mutex_);
    if (item < 0 || static_cast<std::size_t>(item) >= picture_.entries.size()) return;
    MenuEntry& entry = picture_.entries[static_cast<std::size_t>(item)];
    // A separator has a number too, but edits to it are ignored.
    if (entry.separator || !edit(entry)) return;
  }
  Changed(Change::Menu);
}

void ModelledArea::SetTitle(ItemId item, const std::string& title) {
  // exchange returns the old title, so the edit counts as a change only when the text differs.
  EditEntry(item, [&](MenuEntry& entry) { return std::exchange(entry.title, title) != title; });
}

void ModelledArea::Disable(ItemId item) {
  EditEntry(item, [](MenuEntry& entry) { return std::exchange(entry.enabled, false); });
}

void ModelledArea::Show(ItemId item) {
  // Negated because the change here is from hidden: an old value of false reports true.
  EditEntry(item, [](MenuEntry& entry) { return !std::exchange(entry.visible, true); });
}

void ModelledArea::Hide(ItemId item) {
  EditEntry(item, [](MenuEntry& entry) { return std::exchange(entry.visible, false); });
}

Picture ModelledArea::Snapshot() const {
  std::lock_guard lock(mutex_);
  return picture_;
}

bool ModelledArea::Clickable(ItemId id) const {
  // The answer holds only while the lock does; another thread may disable the item right after.
  std::lock_guard lock(mutex_);
  if (id < 0 || static_cast<std::size_t>(id) >= picture_.entries.size()) return false;
  const MenuEntry& entry = picture_.entries[static_cast<std::size_t>(id)];
  return !entry.separator && entry.enabled && entry.visible;
}

}  // namespace velto::tray
