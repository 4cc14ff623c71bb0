// What velto update shows of a download under way.
#include "cmd/update_progress.h"

#include <gtest/gtest.h>

namespace velto::cmd {
namespace {

TEST(ProgressText, BytesPercentAndRate) {
  const struct {
    std::uint64_t received;
    // With no total, or a total of 0, the size and percentage are left out, which also avoids
    // dividing by zero.
    std::optional<std::uint64_t> total;
    // At 0 seconds no rate is shown.
    double seconds;
    // 13 of 40 MiB is 32.5%, shown as 32%; 1.5 MiB in half a second gives 3.0 MiB/s.
    std::string want;
  } cases[] = {
      {0, std::nullopt, 0, "  0 B"},
      {512, 2048, 1, "  512 B of 2.0 KiB (25%)  512 B/s"},
      {std::uint64_t{13} << 20, std::uint64_t{40} << 20, 2,
       "  13.0 MiB of 40.0 MiB (32%)  6.5 MiB/s"},
      {std::uint64_t{40} << 20, std::uint64_t{40} << 20, 4,
       "  40.0 MiB of 40.0 MiB (100%)  10.0 MiB/s"},
      {3 << 19, std::nullopt, 0.5, "  1.5 MiB  3.0 MiB/s"},
      {10, 0, 1, "  10 B  10 B/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressText(c.received, c.total, std::chrono::duration<double>(c.seconds)), c.want);
  }
}

}  // namespace
}  // namespace velto::cmd
