/*
 * Pins the text helpers byte for byte: quoting, durations, trimming and the UTF-16LE encoding used
 * for the task file.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace velto::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikePercentQ) {
  EXPECT_EQ(Quote("velto"), "\"velto\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01\x7f"), R"("a\"b\\c\n\x01\x7f")");
  // Valid UTF-8 stays as it is, and a stray byte becomes a hex escape.
  EXPECT_EQ(Quote("caf\xC3\xA9 \xff"), "\"caf\xC3\xA9 \\xff\"");
}

TEST(FormatDuration, MatchesPeerText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Units below the largest are kept even when zero, hence 2h0m0s, and fractions lose trailing
  // zeros.
  for (const Case& c : {Case{0ns, "0s"}, Case{1ns, "1ns"}, Case{1500ns, "1.5µs"},
                        Case{300ms, "300ms"}, Case{1500ms, "1.5s"}, Case{90s, "1m30s"},
                        Case{2h, "2h0m0s"}, Case{-5s, "-5s"}, Case{3661001ms, "1h1m1.001s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

TEST(TrimSpace, RemovesOuterWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("  a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
}

TEST(Utf16LEFile, EncodesWithByteOrderMarkAndSurrogates) {
  EXPECT_EQ(Utf16LEFile(""), std::string("\xFF\xFE"));
  EXPECT_EQ(Utf16LEFile("<a>\n"), std::string("\xFF\xFE<\0a\0>\0\n\0", 10));
  EXPECT_EQ(Utf16LEFile("\xC3\xA9"), std::string("\xFF\xFE\xE9\x00", 4));
  // Above U+FFFF two units are needed: D83D and DE00, each with its low byte first.
  EXPECT_EQ(Utf16LEFile("\xF0\x9F\x98\x80"),
            std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));  // U+1F600
  // The invalid byte becomes U+FFFD, stored as FD FF.
  EXPECT_EQ(Utf16LEFile("a\xFF"), std::string("\xFF\xFE"
                                              "a\0\xFD\xFF",
                                              6));
}

}  // namespace
}  // namespace velto::base
