#include "base/json.h"

#include <gtest/gtest.h>

namespace velto::base::json {
namespace {

TEST(JsonEncode, EscapesLikeThePeers) {
  Value v = Value::object();
  v["b"] = "<a&b>\n\t\x01\"\\";
  v["a"] = "line\xE2\x80\xA8sep \xff end";
  v["n"] = 42;
  v["t"] = true;
  v["z"] = nullptr;
  EXPECT_EQ(Encode(v),
            R"({"b":"\u003ca\u0026b\u003e\n\t\u0001\"\\","a":"line\u2028sep \ufffd end","n":42,"t":true,"z":null})");
}

TEST(JsonEncode, IndentedMatchesConfigLayout) {
  Value v = Value::object();
  v["deviceId"] = "d1";
  v["empty"] = Value::object();
  v["list"] = Value::array({1, 2});
  EXPECT_EQ(EncodeIndented(v), "{\n  \"deviceId\": \"d1\",\n  \"empty\": {},\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonObject, MatchesKeysIgnoringCaseAndKeepsRawText) {
  auto obj = Object::Parse(R"( {"TYPE":"x", "payload" : {"a": [1, "}"]}, "type":"http_request", "n": 7} )");
  ASSERT_TRUE(obj) << obj.error().text();
  std::string type;
  ASSERT_TRUE(obj->Read("type", type));
  EXPECT_EQ(type, "http_request");  // the last matching key wins
  EXPECT_EQ(*obj->Raw("Payload"), R"({"a": [1, "}"]})");
  int n = 0;
  ASSERT_TRUE(obj->Read("N", n));
  EXPECT_EQ(n, 7);
  std::string absent = "keep";
  ASSERT_TRUE(obj->Read("missing", absent));
  EXPECT_EQ(absent, "keep");
}

TEST(JsonObject, ReportsDecoderErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{"", "unexpected end of JSON input"}, Case{"  ", "unexpected end of JSON input"},
                        Case{R"({"a":)", "unexpected end of JSON input"},
                        Case{"[1]", "json: cannot unmarshal array into an object"},
                        Case{"{x}", "invalid character 'x' at offset 2 of JSON input"}}) {
    auto obj = Object::Parse(c.text);
    ASSERT_FALSE(obj) << c.text;
    EXPECT_EQ(obj.error().text(), c.error) << c.text;
  }
  auto obj = Object::Parse(R"({"n":"7","f":1.5,"big":99999999999,"s":3,"nul":null})");
  ASSERT_TRUE(obj);
  int n = 0;
  EXPECT_EQ(obj->Read("n", n).error().text(), R"(json: cannot unmarshal string into field "n" of type int)");
  EXPECT_FALSE(obj->Read("f", n));
  EXPECT_FALSE(obj->Read("big", n));
  std::string s = "kept";
  EXPECT_FALSE(obj->Read("s", s));
  EXPECT_TRUE(obj->Read("nul", s));
  EXPECT_EQ(s, "kept");
}

TEST(Base64, RoundTripsAndRejectsDamage) {
  for (const std::string& text : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(*Base64Decode("Zm9v\nYmFy"), "foobar");
  for (const char* bad : {"Zm8", "Zm=8", "Z!9v", "Zm9v="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  EXPECT_EQ(Base64Decode("Zm9v!mFy").error().text(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace velto::base::json
