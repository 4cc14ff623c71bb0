/*
 * Writes JSON values as text, compact or indented, and reads JSON objects one field at a time into
 * typed variables. Reading starts with a syntax check of the whole text; after it, Object only
 * records where each member's value lies, and the Read methods build a value when a caller asks
 * for it. The scanning helpers rely on that check and do not detect malformed input themselves.
 * Errors are returned as values that name the field and the wanted type.
 */
#include "base/json.h"

#include <algorithm>
#include <limits>

#include "base/json_syntax.h"
#include "base/text.h"

namespace velto::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Go's encoder: HTML-safe, invalid UTF-8 replaced by U+FFFD, U+2028/U+2029 escaped.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&')
            AppendUnicodeEscape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t rune = 0;
    const std::size_t n = DecodeRune(s, i, rune);
    // Only the one bad byte is replaced, and decoding resumes at the next, so valid text after it
    // survives.
    if (n == 0) {
      AppendUnicodeEscape(out, 0xFFFD);
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8")
      AppendUnicodeEscape(out, 0x2028);
    else if (seq == "\xE2\x80\xA9")
      AppendUnicodeEscape(out, 0x2029);
    else
      out += seq;
    i += n;
  }
  out += '"';
}

// A negative indent means compact output, which has no line breaks at all. Otherwise a member at
// depth 2 with indent 2 starts after four spaces.
void AppendNewline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void AppendValue(std::string& out, const Value& v, int indent, int depth) {
  switch (v.type()) {
    case Value::value_t::object: {
      // An empty object returns before any line break is written, so it stays "{}" in the indented
      // form as well.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendNewline(out, indent, depth + 1);
        AppendString(out, key);
        out += indent < 0 ? ":" : ": ";
        AppendValue(out, member, indent, depth + 1);
      }
      AppendNewline(out, indent, depth);
      out += '}';
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        AppendNewline(out, indent, depth + 1);
        AppendValue(out, element, indent, depth + 1);
      }
      AppendNewline(out, indent, depth);
      out += ']';
      return;
    }
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null contain nothing to escape or indent, so the library writes
      // them.
      out += v.dump();
  }
}

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The JSON type a valid value starts with, without building it.
const char* TypeNameOf(std::string_view raw) {
  switch (raw.empty() ? ' ' : raw.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// The number the library could not hold, from its message ("number overflow parsing '1e400'").
std::string_view OverflowingNumber(std::string_view message) {
  const auto open = message.find('\'');
  const auto close = message.rfind('\'');
  // With no quotes, or just one, there is no number to cut out, and the message falls back to a
  // general wording.
  if (open == std::string_view::npos || close <= open) return "out of range";
  return message.substr(open + 1, close - open - 1);
}

// Builds the value of syntax-checked text. The only fault left is a number beyond the range of a
// double, which fails like a field of that type would; no library exception gets past here.
Result<Value> Build(std::string_view raw, std::string_view key) {
  try {
    return Value::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    // This view points into the exception's own message, so it has to be formatted into the error
    // before the handler ends.
    const std::string_view number = OverflowingNumber(e.what());
    if (key.empty())
      return Failf("json: cannot unmarshal number {} into a value of type float64", number);
    return Failf("json: cannot unmarshal number {} into field \"{}\" of type float64", number, key);
  }
}

Error TypeError(const Value& got, std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", TypeName(got),
                           key, want));
}

// A field whose value holds a number beyond a double's range, read as a type_name.
std::unexpected<Error> UnbuildableField(std::string_view raw, std::string_view key,
                                        std::string_view type_name) {
  const std::string what = TypeNameOf(raw) == std::string_view("number")
                               ? "number " + std::string(raw)
                               : TypeNameOf(raw);
  return Failf("json: cannot unmarshal {} into field \"{}\" of type {}", what, key, type_name);
}

// Scans one JSON value of already-validated text starting at i; returns the index just past it.
std::size_t SkipValue(std::string_view text, std::size_t i) {
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is passed over unseen, so an escaped quote does not end
      // the string.
      if (c == '\\')
        ++i;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (depth == 0) return i;  // end of the enclosing object: scalar ended before it
        // Both kinds of bracket share one counter, which is enough because checked text has them
        // properly paired. For [1,{"a":2}] the depth goes 1, 2, 1, 0, and the index after the last
        // bracket is returned.
        if (--depth == 0) return i + 1;
        break;
      case ',':
        if (depth == 0) return i;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        if (depth == 0) return i;
        break;
      default:
        break;
    }
  }
  return i;
}

std::size_t SkipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  return i;
}

}  // namespace

std::string Encode(const Value& value) {
  std::string out;
  AppendValue(out, value, -1, 0);
  return out;
}

// Two spaces per level, with a space after each colon; there is no final line feed.
std::string EncodeIndented(const Value& value) {
  std::string out;
  AppendValue(out, value, 2, 0);
  return out;
}

Result<Value> Parse(std::string_view text) {
  if (auto checked = CheckSyntax(text); !checked) return std::unexpected(checked.error());
  return Build(text, "");
}

// Keeps its own copy of the text and indexes the top-level members in one pass. Nested values are
// skipped over, not parsed, so a number too large for a double inside one does no harm until that
// field is read.
Result<Object> Object::Parse(std::string_view text) {
  Object obj;
  obj.text_ = std::string(text);
  if (auto checked = CheckSyntax(obj.text_); !checked) return std::unexpected(checked.error());
  const std::string_view all = obj.text_;
  std::size_t i = SkipSpace(all, 0);
  // A top-level null gives an object without members, so every later Read leaves its variable
  // alone.
  if (all.compare(i, 4, "null") == 0) return obj;
  if (all[i] != '{')
    return Failf("json: cannot unmarshal {} into an object", TypeNameOf(all.substr(i)));
  i = SkipSpace(all, i + 1);
  while (i < all.size() && all[i] != '}') {
    const std::size_t key_end = SkipValue(all, i);
    // A key may contain escapes, so it is built like any other string instead of being cut out
    // between its quotes.
    auto parsed_key = Build(all.substr(i, key_end - i), "");
    if (!parsed_key) return std::unexpected(parsed_key.error());
    std::string key = parsed_key->get<std::string>();
    i = SkipSpace(all, SkipSpace(all, key_end) + 1);  // past the colon
    const std::size_t value_end = SkipValue(all, i);
    // Offsets are stored instead of views because copying or moving the object can move its text.
    // In {"a": 12} the member a has offset 6 and size 2. Duplicate keys are all kept, in order.
    obj.members_.push_back({std::move(key), i, value_end - i});
    i = SkipSpace(all, value_end);
    if (i < all.size() && all[i] == ',') i = SkipSpace(all, i + 1);
  }
  return obj;
}

// Searches from the back, so the last of several matching keys wins. Keys are matched through
// EqualFold, not by exact comparison. The view returned points into this object's text and must
// not outlive it.
std::optional<std::string_view> Object::Raw(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFold(it->key, key)) return std::string_view(text_).substr(it->offset, it->size);
  }
  return std::nullopt;
}

// Shared body of the scalar Read overloads. A missing key and a null both succeed and leave out as
// it was, so the caller's initial value serves as the default; out is also untouched on every
// error.
template <class T>
Status Object::ReadScalar(std::string_view key, T& out, const char* type_name) const {
  const auto raw = Raw(key);
  if (!raw) return Ok();
  auto built = Build(*raw, key);
  if (!built) return UnbuildableField(*raw, key, type_name);
  const Value& v = *built;
  if (v.is_null()) return Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(TypeError(v, key, type_name));
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(TypeError(v, key, type_name));
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return std::unexpected(TypeError(v, key, type_name));
    out = v.get<double>();
  } else {
    if (!v.is_number()) return std::unexpected(TypeError(v, key, type_name));
    // The unsigned check must come before the conversion to int64, where a value such as 2^63
    // would turn negative. Floating-point numbers are refused even when whole, so 1.0 does not fit
    // an int. For an int, 3000000000 fails here.
    if (v.is_number_float() ||
        (v.is_number_unsigned() &&
         v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return Failf("json: cannot unmarshal number {} into field \"{}\" of type {}", *raw, key,
                   type_name);
    }
    const auto n = v.get<std::int64_t>();
    // Catches what the check above lets through, mainly negative numbers: -3000000000 fits an
    // int64 but not an int.
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      return Failf("json: cannot unmarshal number {} into field \"{}\" of type {}", *raw, key,
                   type_name);
    }
    out = static_cast<T>(n);
  }
  return Ok();
}

Status Object::Read(std::string_view key, std::string& out) const {
  return ReadScalar(key, out, "string");
}
Status Object::Read(std::string_view key, bool& out) const { return ReadScalar(key, out, "bool"); }
Status Object::Read(std::string_view key, std::int64_t& out) const {
  return ReadScalar(key, out, "int64");
}
Status Object::Read(std::string_view key, int& out) const { return ReadScalar(key, out, "int"); }
Status Object::Read(std::string_view key, double& out) const {
  return ReadScalar(key, out, "float64");
}

Status Object::Read(std::string_view key, std::vector<std::string>& out) const {
  const auto raw = Raw(key);
  if (!raw) return Ok();
  auto built = Build(*raw, key);
  if (!built) return std::unexpected(built.error());
  const Value& v = *built;
  if (v.is_null()) return Ok();
  if (!v.is_array()) return std::unexpected(TypeError(v, key, "[]string"));
  // Collected aside, so a wrong element halfway through leaves out unchanged.
  std::vector<std::string> items;
  for (const auto& element : v) {
    if (!element.is_string()) return std::unexpected(TypeError(element, key, "string"));
    items.push_back(element.get<std::string>());
  }
  out = std::move(items);
  return Ok();
}

Status Object::Read(std::string_view key, Value& out) const {
  const auto raw = Raw(key);
  if (!raw) return Ok();
  auto built = Build(*raw, key);
  if (!built) return std::unexpected(built.error());
  // Unlike the other overloads, this one stores a null, so a caller can tell it from a missing key
  // if out started as something else.
  out = std::move(*built);
  return Ok();
}

Status Object::Read(std::string_view key, std::vector<Object>& out) const {
  const auto raw = Raw(key);
  // The recorded range has no surrounding space, so comparing with the bare word is enough.
  if (!raw || *raw == "null") return Ok();
  if (raw->front() != '[')
    return Failf("json: cannot unmarshal {} into field \"{}\" of type []struct", TypeNameOf(*raw),
                 key);
  std::vector<Object> elements;
  // Walks the array with the same scanning steps as Object::Parse, starting after the opening
  // bracket; an empty array ends the loop at once and clears out.
  for (std::size_t i = SkipSpace(*raw, 1); i < raw->size() && (*raw)[i] != ']';) {
    const std::size_t end = SkipValue(*raw, i);
    const std::string_view element = raw->substr(i, end - i);
    if (element.front() != '{' && element != "null") {
      return Failf("json: cannot unmarshal {} into field \"{}\" of type struct",
                   TypeNameOf(element), key);
    }
    // Each element becomes an object with its own copy of the text, so it can outlive the one it
    // was read from. A null element becomes an object without members.
    auto object = Object::Parse(element);
    if (!object) return std::unexpected(object.error());
    elements.push_back(std::move(*object));
    i = SkipSpace(*raw, end);
    if (i < raw->size() && (*raw)[i] == ',') i = SkipSpace(*raw, i + 1);
  }
  out = std::move(elements);
  return Ok();
}

// The list is complete before this runs, so all the reads have taken place: fields after a failed
// one may already be set when its error is returned.
Status FirstError(std::initializer_list<Status> reads) {
  for (const Status& read : reads) {
    if (!read) return read;
  }
  return Ok();
}

}  // namespace velto::base::json
