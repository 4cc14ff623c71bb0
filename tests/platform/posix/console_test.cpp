/*
 * Checks terminal detection by pointing standard output first at a pseudo-terminal and then at a
 * pipe. A scope object does the switching and puts the old output back before the descriptors are
 * closed.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

namespace velto::platform {
namespace {

// Makes fd the process's standard output until destroyed.
class StandardOutputOn {
 public:
  explicit StandardOutputOn(int fd) : saved_(::dup(STDOUT_FILENO)) {
    // Text still buffered belongs to the old output and must leave before the descriptor changes.
    std::fflush(stdout);
    if (saved_ < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
      throw std::runtime_error("cannot redirect standard output");
  }
  ~StandardOutputOn() {
    // What was printed meanwhile goes to fd, before the old output returns.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StandardOutputOn(const StandardOutputOn&) = delete;
  StandardOutputOn& operator=(const StandardOutputOn&) = delete;

 private:
  int saved_;
};

TEST(StandardOutputIsTerminal, ATerminalIsOneAndAPipeIsNot) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int primary = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(primary, 0);
  ASSERT_EQ(::grantpt(primary), 0);
  ASSERT_EQ(::unlockpt(primary), 0);
  const int terminal = ::open(::ptsname(primary), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  {
    StandardOutputOn on(terminal);
    EXPECT_TRUE(StandardOutputIsTerminal());
  }
  {
    StandardOutputOn on(pipe_ends[1]);
    EXPECT_FALSE(StandardOutputIsTerminal());
  }
  for (const int fd : {terminal, primary, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

}  // namespace
}  // namespace velto::platform
