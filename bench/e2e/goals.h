#pragma once
// The goal lines every run of e2e_bench prints: one per goal and column, with the figure and met or
// MISSED, or why it was not measured.
#include <string>

#include <fmt/format.h>

namespace velto::bench {

class Goals {
 public:
  void Met(const std::string& column, const std::string& text, double value, bool met) {
    fmt::print("  {:<5} {:<62} {:>9.2f}  {}\n", column, text, value, met ? "met" : "MISSED");
    all_met_ = all_met_ && met;
  }
  void Unmeasured(const std::string& column, const std::string& text, const std::string& why) {
    fmt::print("  {:<5} {:<62} {:>9}  not measured ({})\n", column, text, "", why);
  }
  bool all_met() const { return all_met_; }

 private:
  bool all_met_ = true;
};

}  // namespace velto::bench
