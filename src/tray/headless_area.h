#pragma once
// A notification area nobody sees: it keeps the menu and runs until Quit. Where no desktop shows an
// icon, the agent still runs behind it.
#include <condition_variable>
#include <mutex>

#include "tray/menu_model.h"

namespace velto::tray {

class HeadlessArea : public ModelledArea {
 public:
  void Run(const Handlers& handlers) override;
  void Quit() override;

 protected:
  void Changed(Change) override {}

 private:
  std::mutex mutex_;
  std::condition_variable quit_;
  bool quitting_ = false;
};

}  // namespace velto::tray
