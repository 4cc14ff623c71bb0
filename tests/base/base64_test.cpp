/*
 * Checks that Base64 text decodes to the bytes it was made from, and that malformed input is
 * refused.
 */
#include "base/base64.h"

#include <vector>

#include <gtest/gtest.h>

namespace velto::base {
namespace {

TEST(Base64, RoundTripsAndRejectsDamage) {
  for (const std::string& text : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                          "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(*Base64Decode("Zm9v\nYmFy"), "foobar");
  // In turn: missing padding, padding before data, a character outside the alphabet, and padding
  // after a complete group.
  for (const char* bad : {"Zm8", "Zm=8", "Z!9v", "Zm9v="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  EXPECT_EQ(Base64Decode("Zm9v!mFy").error().text(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace velto::base
