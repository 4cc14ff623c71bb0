#pragma once
// Captures the process log for the life of a test.
#include <cstdio>
#include <string>
#include <vector>

namespace velto::test_support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, without their date and time.
  std::vector<std::string> Lines() const;

 private:
  std::FILE* file_;
};

}  // namespace velto::test_support
