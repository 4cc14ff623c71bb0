/*
 * Pins how version numbers are read from the start of a text and compared. Read yields three
 * numbers, the length they took up and whether all three were there; StartsWithVersion must agree
 * with that last flag. Less compares the numbers alone, so suffixes make no difference.
 */
#include "base/version.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velto::base::version {
namespace {

TEST(VersionRead, UpToThreeNumbersFromTheStartAndWhereTheyEnd) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Numbers not found stay 0. The length leaves out a dot with no digit after it, so "1.2." gives
  // 3, but counts leading zeros and all digits of a number too large to hold: 20 + 1 + 20 + 1 + 1
  // is 43.
  const struct {
    std::string text;
    std::array<std::int64_t, 3> numbers;
    std::size_t length;
    bool complete;
  } cases[] = {
      {"1.2.3", {1, 2, 3}, 5, true},
      {"0.10.0", {0, 10, 0}, 6, true},
      {"1.2.3-rc1", {1, 2, 3}, 5, true},
      {"1.2.3+build.5", {1, 2, 3}, 5, true},
      {"1.2.3.4", {1, 2, 3}, 5, true},
      {"007.08.9", {7, 8, 9}, 8, true},
      {"1.2", {1, 2, 0}, 3, false},
      {"1.2.", {1, 2, 0}, 3, false},
      {"7", {7, 0, 0}, 1, false},
      {"1. 2.3", {1, 0, 0}, 1, false},
      {"", {0, 0, 0}, 0, false},
      {"--", {0, 0, 0}, 0, false},
      {"-+1.2.3-x", {0, 0, 0}, 0, false},
      {"v1.2.3", {0, 0, 0}, 0, false},
      {"9223372036854775807.1.2", {kMax, 1, 2}, 23, true},
      {"9223372036854775808.1.2",
       {kMax, 1, 2},
       23,
       true},  // too large: the largest, never an exception
      {"12345678901234567890.99999999999999999999.3", {kMax, kMax, 3}, 43, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Prefix read = Read(c.text);
    EXPECT_EQ(read.numbers, c.numbers);
    EXPECT_EQ(read.length, c.length);
    EXPECT_EQ(read.complete, c.complete);
    EXPECT_EQ(StartsWithVersion(c.text), c.complete);
  }
}

TEST(VersionLess, ComparesTheNumbersReadMajorFirst) {
  // Equal versions are tried in both orders, since neither may be less. A leading v stops the
  // reading at once, so "v9.9.9" counts as 0.0.0.
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"0.3.2", "0.3.10", true},  // numeric, not textual
      {"0.3.10", "0.3.2", false},    {"0.3.2", "0.3.2", false},     {"0.9.9", "1.0.0", true},
      {"1.0.0", "0.9.9", false},     {"1.2.3-rc1", "1.2.3", false},  // what follows the numbers
                                                                     // never counts
      {"1.2.3", "1.2.3-rc1", false}, {"0.3.2", "1.2", true},         // 1.2.0
      {"0.3.2", "v9.9.9", false},                                    // 0.0.0
      {"", "0.0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Less(c.a, c.b), c.want) << c.a << " < " << c.b;
  }
}

}  // namespace
}  // namespace velto::base::version
