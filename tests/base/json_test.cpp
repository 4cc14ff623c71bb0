/*
 * Pins the JSON encoding, the syntax accepted and the reading of fields, down to exact error
 * texts. Object::Parse checks the syntax and keeps the members' raw text; Read converts one member
 * when asked, so a wrong type or an out-of-range number surfaces only there. Parse converts the
 * whole input at once and reports such a number immediately. Absent and null members read
 * successfully and leave the target as it was, which is why several targets are preset.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace velto::base::json {
namespace {

TEST(JsonEncode, EscapesLikeThePeers) {
  Value v = Value::object();
  v["b"] = "<a&b>\n\t\x01\"\\";
  // The bytes E2 80 A8 are U+2028, which is escaped, and the lone FF is not UTF-8 and becomes
  // U+FFFD.
  v["a"] = "line\xE2\x80\xA8sep \xff end";
  v["n"] = 42;
  v["t"] = true;
  v["z"] = nullptr;
  EXPECT_EQ(
      Encode(v),
      R"({"b":"\u003ca\u0026b\u003e\n\t\u0001\"\\","a":"line\u2028sep \ufffd end","n":42,"t":true,"z":null})");
}

TEST(JsonEncode, IndentedMatchesConfigLayout) {
  Value v = Value::object();
  v["deviceId"] = "d1";
  v["empty"] = Value::object();
  v["list"] = Value::array({1, 2});
  // An empty object stays on one line, and no line feed ends the text.
  EXPECT_EQ(EncodeIndented(v),
            "{\n  \"deviceId\": \"d1\",\n  \"empty\": {},\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonObject, MatchesKeysIgnoringCaseAndKeepsRawText) {
  auto obj = Object::Parse(
      R"( {"TYPE":"x", "payload" : {"a": [1, "}"]}, "type":"http_request", "n": 7} )");
  ASSERT_TRUE(obj) << obj.error().text();
  std::string type;
  ASSERT_TRUE(obj->Read("type", type));
  EXPECT_EQ(type, "http_request");  // the last matching key wins
  // Raw text keeps its inner spacing, and the brace inside the string does not end the member.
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
  // Offsets count from 1, so the x in "{x}" is at 2. A well-formed array gets a type error instead
  // of a syntax error.
  for (const Case& c :
       {Case{"", "unexpected end of JSON input"}, Case{"  ", "unexpected end of JSON input"},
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
  EXPECT_EQ(obj->Read("n", n).error().text(),
            R"(json: cannot unmarshal string into field "n" of type int)");
  // Neither a fraction nor a value too large for int is rounded or cut to fit.
  EXPECT_FALSE(obj->Read("f", n));
  EXPECT_FALSE(obj->Read("big", n));
  std::string s = "kept";
  EXPECT_FALSE(obj->Read("s", s));
  EXPECT_TRUE(obj->Read("nul", s));
  // Neither the failed read nor the null changed the string.
  EXPECT_EQ(s, "kept");
}

TEST(JsonSyntax, AcceptsWhatThePeersWriteAndRejectsTheRest) {
  for (const char* good :
       {R"({"a":[1,2,{"b":null}],"c":"\u00e9\ud83d\ude00 Ã©"})", " -0.5e+10 ", "true", "[]", "{}",
        R"([{}, [], "", 0])", "1E-7", R"("\"\\\/\b\f\n\r\t")"}) {
    EXPECT_TRUE(Parse(good)) << good;
  }
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c :
       {Case{"[1,]", "invalid character ']' at offset 4 of JSON input"},
        Case{R"({"a" 1})", "invalid character '1' at offset 6 of JSON input"},
        Case{"01", "invalid character '1' at offset 2 of JSON input"},
        Case{"1.", "unexpected end of JSON input"},
        Case{R"("\ud800")", "invalid character '\"' at offset 8 of JSON input"},
        Case{"\"\x01\"", "invalid character '\\x01' at offset 2 of JSON input"},
        Case{"\"\xff\"", "invalid character '\\xff' at offset 2 of JSON input"},
        Case{R"({"a":1}x)", "invalid character 'x' at offset 8 of JSON input"},
        Case{"[", "unexpected end of JSON input"}, Case{"nul", "unexpected end of JSON input"}}) {
    auto parsed = Parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
    EXPECT_FALSE(Object::Parse(c.text)) << c.text;
  }
}

TEST(JsonSyntax, NestingIsBoundedWithoutRecursion) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(Parse(nested(512)));
  EXPECT_EQ(Parse(nested(513)).error().text(), "JSON input nested deeper than 512 levels");
  // The depth error must come before the missing brackets are noticed. A parser that recursed for
  // each level could exhaust the stack here.
  const std::string hostile = R"({"devices":)" + std::string(200000, '[');
  EXPECT_EQ(Object::Parse(hostile).error().text(), "JSON input nested deeper than 512 levels");
}

// A number beyond a double's range is valid syntax: it fails where it is read, as in the peers'
// decoder, and never escapes as an exception.
TEST(JsonNumbers, OutOfRangeFailsOnlyWhereRead) {
  // A double ends near 1.8e308, so 1e400 and -1e999 are both out of range.
  auto obj = Object::Parse(R"({"a":1e400,"b":[-1e999],"s":"ok","c":{"d":1e400}})");
  ASSERT_TRUE(obj) << obj.error().text();
  std::string s;
  EXPECT_TRUE(obj->Read("s", s));
  EXPECT_EQ(s, "ok");
  double d = 0;
  EXPECT_EQ(obj->Read("a", d).error().text(),
            R"(json: cannot unmarshal number 1e400 into field "a" of type float64)");
  int n = 0;
  EXPECT_EQ(obj->Read("a", n).error().text(),
            R"(json: cannot unmarshal number 1e400 into field "a" of type int)");
  EXPECT_EQ(obj->Read("a", s).error().text(),
            R"(json: cannot unmarshal number 1e400 into field "a" of type string)");
  // The array is refused as the wrong type before the number inside it is looked at.
  EXPECT_EQ(obj->Read("b", s).error().text(),
            R"(json: cannot unmarshal array into field "b" of type string)");
  std::vector<std::string> list;
  EXPECT_FALSE(obj->Read("b", list));
  Value v;
  // The error names the field that was read, c, and not the nested d that holds the number.
  EXPECT_EQ(obj->Read("c", v).error().text(),
            R"(json: cannot unmarshal number 1e400 into field "c" of type float64)");
  EXPECT_EQ(Parse("[-1e999]").error().text(),
            "json: cannot unmarshal number -1e999 into a value of type float64");
  EXPECT_TRUE(Parse("1e-400"));  // underflow rounds to zero, as the peers' decoder does
}

TEST(JsonObject, ReadsArraysOfObjectsAsRawObjects) {
  auto obj = Object::Parse(
      R"({"devices":[{"id":"a","N":1},null,{"id":"b"}],"none":null,"bad":[{"id":"x"},[1]],"s":"x"})");
  ASSERT_TRUE(obj);
  std::vector<Object> devices;
  ASSERT_TRUE(obj->Read("devices", devices));
  ASSERT_EQ(devices.size(), 3u);
  std::string id;
  int n = 0;
  ASSERT_TRUE(devices[0].Read("id", id));
  ASSERT_TRUE(devices[0].Read("n", n));
  EXPECT_EQ(id, "a");
  EXPECT_EQ(n, 1);
  // A null element keeps its place as an empty object, so the indexes still match the input.
  EXPECT_TRUE(devices[1].empty());
  // One element is present beforehand so that clearing the list on null would show.
  std::vector<Object> untouched(1);
  EXPECT_TRUE(obj->Read("none", untouched));
  EXPECT_EQ(untouched.size(), 1u);
  // A bad element is reported against the element type, struct; a value that is no array at all is
  // reported against []struct.
  EXPECT_EQ(obj->Read("bad", devices).error().text(),
            R"(json: cannot unmarshal array into field "bad" of type struct)");
  EXPECT_EQ(obj->Read("s", devices).error().text(),
            R"(json: cannot unmarshal string into field "s" of type []struct)");
}

}  // namespace
}  // namespace velto::base::json
