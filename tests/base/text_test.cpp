#include "base/text.h"

#include <gtest/gtest.h>

namespace velto::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikePercentQ) {
  EXPECT_EQ(Quote("velto"), "\"velto\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01\x7f"), R"("a\"b\\c\n\x01\x7f")");
  EXPECT_EQ(Quote("caf\xC3\xA9 \xff"), "\"caf\xC3\xA9 \\xff\"");
}

TEST(FormatDuration, MatchesPeerText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  for (const Case& c : {Case{0ns, "0s"}, Case{1ns, "1ns"}, Case{1500ns, "1.5µs"}, Case{300ms, "300ms"},
                        Case{1500ms, "1.5s"}, Case{90s, "1m30s"}, Case{2h, "2h0m0s"}, Case{-5s, "-5s"},
                        Case{3661001ms, "1h1m1.001s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

TEST(TrimSpace, RemovesOuterWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("  a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
}

}  // namespace
}  // namespace velto::base
