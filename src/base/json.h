#pragma once
// JSON the way our peers (written in Go) read and write it: compact encoding with <, > and &
// escaped, records keeping their field order, and decoding that matches keys without regard to
// letter case, ignores unknown keys and leaves absent fields untouched.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velto::base::json {

// Insertion-ordered: a record built field by field encodes in field order. Build maps with
// std::map (or insert in ascending order) where the peer expects sorted keys.
using Value = nlohmann::ordered_json;

// Compact encoding, no whitespace.
std::string Encode(const Value& value);
// Pretty encoding with two-space indentation and no trailing newline.
std::string EncodeIndented(const Value& value);

// Parses any JSON text; errors read like the peers' decoder ("unexpected end of JSON input").
// Fails, never throws, on text nested too deep or holding a number beyond a double's range.
Result<Value> Parse(std::string_view text);

// A decoded JSON object whose members stay as raw text until a field is read.
class Object {
 public:
  // Fails on invalid JSON and on any value that is not an object (null counts as an empty object).
  static Result<Object> Parse(std::string_view text);

  // Raw JSON text of the member matching key (last match wins, letter case ignored).
  std::optional<std::string_view> Raw(std::string_view key) const;

  // Each Read leaves out unchanged when the key is absent or null and fails with a decoder-style
  // error when the value has another JSON type.
  Status Read(std::string_view key, std::string& out) const;
  Status Read(std::string_view key, bool& out) const;
  Status Read(std::string_view key, std::int64_t& out) const;
  Status Read(std::string_view key, int& out) const;
  Status Read(std::string_view key, double& out) const;
  Status Read(std::string_view key, std::vector<std::string>& out) const;
  Status Read(std::string_view key, Value& out) const;
  // An array of objects, each kept as raw text like this one (null elements are empty objects).
  Status Read(std::string_view key, std::vector<Object>& out) const;

  bool empty() const { return members_.empty(); }

 private:
  struct Member {
    std::string key;
    std::size_t offset;  // of the raw value in text_
    std::size_t size;
  };
  template <class T>
  Status ReadScalar(std::string_view key, T& out, const char* type_name) const;

  std::string text_;
  std::vector<Member> members_;
};

// For decoding a record field by field: every read is made, as the peers' decoder does, and the
// first failure is the result.
Status FirstError(std::initializer_list<Status> reads);

}  // namespace velto::base::json
