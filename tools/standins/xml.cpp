/*
 * Turns the bytes of a UTF-16LE file into UTF-8 and reads a UTF-8 XML document into a tree of
 * XmlElement. The Parser is a recursive descent over one string view: its steps share the cursor
 * pos_ and the message error_, and a step that returns false stops the whole parse with the cursor
 * left where the line number is taken. The characters are checked before any markup is read, so
 * the later steps can go byte by byte. Names and values are copied into the tree, which therefore
 * does not depend on the input afterwards.
 */
#include "standins/xml.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::standins {
namespace {

// Deeper than any task file nests; the limit keeps a hostile file from exhausting the stack.
constexpr int kMaxDepth = 64;
// The longest reference between & and ; that can be one we know (&#x10FFFF;); a longer run
// means a bare & whose ; belongs to something else.
constexpr std::size_t kMaxReference = 10;

constexpr std::array<std::pair<std::string_view, char>, 5> kNamedEntities = {
    {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}}};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes from 0x80 up count as name bytes, so a non-ASCII letter such as é (C3 A9) passes whole
// without being decoded. Where char is signed, the comparison would never be true without the
// cast.
bool IsNameStart(char c) {
  return IsAsciiLetter(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Serves raw characters and numeric references alike, so &#0; is refused just as a NUL byte is.
// The gap between 0xD7FF and 0xE000 keeps surrogates out.
bool IsXmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Does not check c: callers must pass a code point up to 0x10FFFF that is no surrogate. For
// example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Low byte first: AC 20 gives 0x20AC. The caller must make sure that at + 1 is inside bytes; the
// unsigned char casts prevent sign extension.
std::uint32_t Unit(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
}

bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Each step returns false once it has met an error; the first error is kept with its position.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  base::Result<XmlElement> Document() {
    XmlElement root;
    // The order matters: Characters leaves pos_ at 0 for Declaration, and && stops at the first
    // failure, so Line() still sees the place of the error. A partly filled root is dropped.
    if (Characters() && Declaration() && Misc() && Root(root) && Misc() && End()) return root;
    return base::Fail(fmt::format("line {}: {}", Line(), error_));
  }

 private:
  bool Fail(std::string what) {
    error_ = std::move(what);
    return false;
  }
  bool AtEnd() const { return pos_ >= in_.size(); }
  // At the end of input substr gives an empty view and the test is false, but pos_ must never pass
  // the size, or substr throws.
  bool Next(std::string_view s) const { return in_.substr(pos_).starts_with(s); }
  bool Skip(std::string_view s) {
    if (!Next(s)) return false;
    pos_ += s.size();
    return true;
  }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(in_[pos_])) ++pos_;
  }
  std::size_t Line() const {
    return 1 + std::count(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n');
  }

  // Every character must be one XML allows: no control characters, no U+FFFE or U+FFFF.
  bool Characters() {
    for (std::size_t i = 0; i < in_.size();) {
      std::uint32_t c = 0;
      const std::size_t n = base::DecodeRune(in_, i, c);
      if (n == 0 || !IsXmlChar(c)) {
        // The scan uses its own index, so pos_ moves only on failure, to give Line() the place of
        // the bad character.
        pos_ = i;
        return Fail(n == 0 ? "the text is not valid UTF-8"
                           : fmt::format("the character U+{:04X} is not allowed in XML", c));
      }
      i += n;
    }
    return true;
  }

  bool Declaration() {
    // Only peeks, so pos_ is still 0 when Instruction asks whether it stands first. Even a single
    // space before the declaration fails here.
    if (!Next("<?xml")) return Fail("the document does not begin with an <?xml ...?> declaration");
    return Instruction();
  }

  // Comments, processing instructions and white space around the root element.
  bool Misc() {
    for (;;) {
      SkipSpace();
      if (Next("<!--")) {
        if (!Comment()) return false;
      } else if (Next("<?")) {
        if (!Instruction()) return false;
      } else {
        return true;
      }
    }
  }

  bool Root(XmlElement& root) {
    // Tested before the plain <, which would otherwise send it to Element and give a vaguer error
    // about a missing name.
    if (Next("<!DOCTYPE")) return Fail("document type declarations are not accepted");
    if (!Next("<")) return Fail("the document has no root element");
    return Element(root, 1);
  }

  bool End() { return AtEnd() || Fail("more content follows the root element"); }

  bool Name(std::string_view& name) {
    const std::size_t start = pos_;
    if (AtEnd() || !IsNameStart(in_[pos_])) return Fail("a name was expected here");
    while (!AtEnd() && IsNameChar(in_[pos_])) ++pos_;
    name = in_.substr(start, pos_ - start);
    return true;
  }

  // <?target ...?>; the target xml (any case) is the declaration, allowed only as the first thing.
  bool Instruction() {
    // Must be read before pos_ moves past the <? that the caller has already seen.
    const bool first = pos_ == 0;
    pos_ += 2;
    std::string_view target;
    if (!Name(target)) return false;
    if (base::EqualFold(target, "xml") && !first)
      return Fail("an <?xml ...?> declaration is allowed only at the start");
    if (Skip("?>")) return true;
    if (AtEnd() || !IsSpace(in_[pos_]))
      return Fail(fmt::format("<?{} must be followed by a space or ?>", target));
    // What follows the target is skipped unread, so an encoding named in the declaration has no
    // effect; the input is taken as UTF-8 regardless.
    const std::size_t close = in_.find("?>", pos_);
    if (close == std::string_view::npos)
      return Fail(fmt::format("<?{} is not closed with ?>", target));
    pos_ = close + 2;
    return true;
  }

  bool Comment() {
    pos_ += 4;
    // The first -- must already be the start of -->, so both <!-- a -- b --> and a comment ending
    // in ---> are refused.
    const std::size_t dashes = in_.find("--", pos_);
    if (dashes == std::string_view::npos) return Fail("a comment is not closed with -->");
    pos_ = dashes;
    if (!Skip("-->")) return Fail("-- inside a comment");
    return true;
  }

  bool CData(std::string& text) {
    pos_ += 9;
    const std::size_t close = in_.find("]]>", pos_);
    if (close == std::string_view::npos) return Fail("a CDATA section is not closed with ]]>");
    // Copied raw: & and < in here are plain text and are not decoded.
    text += in_.substr(pos_, close - pos_);
    pos_ = close + 3;
    return true;
  }

  // Called with pos_ on the <. Element and Content call each other once per level, so the depth
  // check bounds the recursion: the root is 1, level 64 is accepted and 65 fails.
  bool Element(XmlElement& element, int depth) {
    if (depth > kMaxDepth)
      return Fail(fmt::format("elements are nested more than {} deep", kMaxDepth));
    ++pos_;
    std::string_view name;
    if (!Name(name)) return false;
    element.name = name;
    for (;;) {
      // Remembers whether any space was skipped: <a b="1"c="2"> fails because nothing separates
      // the attributes, while > and /> need no space before them.
      const std::size_t before = pos_;
      SkipSpace();
      if (Skip("/>")) return true;
      if (Skip(">")) return Content(element, depth);
      if (AtEnd()) return Fail(fmt::format("the start tag <{} is not closed", element.name));
      if (pos_ == before)
        return Fail(
            fmt::format("a space, > or /> was expected in the start tag <{}", element.name));
      if (!Attribute(element)) return false;
    }
  }

  bool Attribute(XmlElement& element) {
    std::string_view name;
    if (!Name(name)) return false;
    SkipSpace();
    if (!Skip("=")) return Fail(fmt::format("attribute {} has no = and value", name));
    SkipSpace();
    if (AtEnd() || (in_[pos_] != '"' && in_[pos_] != '\''))
      return Fail(fmt::format("the value of attribute {} is not quoted", name));
    const char quote = in_[pos_++];
    std::string value;
    // Only the quote that opened the value closes it, so the other kind may appear inside. A quote
    // written as &quot; is consumed by Reference and does not end the value.
    while (!Skip(std::string_view(&quote, 1))) {
      if (AtEnd()) return Fail(fmt::format("the value of attribute {} is not closed", name));
      if (Next("<")) return Fail(fmt::format("< inside the value of attribute {}", name));
      if (Next("&")) {
        if (!Reference(value)) return false;
      } else {
        value += in_[pos_++];
      }
    }
    const auto same = [&](const auto& attribute) { return attribute.first == name; };
    if (std::ranges::any_of(element.attributes, same))
      return Fail(fmt::format("attribute {} appears twice", name));
    element.attributes.emplace_back(name, std::move(value));
    return true;
  }

  // Runs until the matching end tag. The longer openings are tested before the plain <, which
  // would match them all. Text around children is joined: a<b/>c leaves "ac" in text.
  bool Content(XmlElement& element, int depth) {
    for (;;) {
      if (AtEnd()) return Fail(fmt::format("<{}> is not closed", element.name));
      bool ok = true;
      if (Skip("</")) return EndTag(element);
      if (Next("<!--")) {
        ok = Comment();
      } else if (Next("<![CDATA[")) {
        ok = CData(element.text);
      } else if (Next("<?")) {
        ok = Instruction();
      } else if (Next("<")) {
        // The reference to the new child stays valid during the call, since this children vector
        // does not grow again until the call returns.
        ok = Element(element.children.emplace_back(), depth + 1);
      } else if (Next("&")) {
        ok = Reference(element.text);
      } else if (Next("]]>")) {
        ok = Fail("]]> outside a CDATA section");
      } else {
        element.text += in_[pos_++];
      }
      if (!ok) return false;
    }
  }

  bool EndTag(const XmlElement& element) {
    std::string_view name;
    if (!Name(name)) return false;
    SkipSpace();
    if (name != element.name)
      return Fail(fmt::format("the end tag </{}> does not match <{}>", name, element.name));
    if (!Skip(">")) return Fail(fmt::format("the end tag </{}> is not closed with >", name));
    return true;
  }

  // &name; or &#digits; or &#xhex; at pos_, appended to out decoded.
  bool Reference(std::string& out) {
    // The length counts only what lies between & and ;, so &amp; counts as 3.
    const std::size_t end = in_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ - 1 > kMaxReference) {
      return Fail("& that starts no entity or character reference (a literal & is written &amp;)");
    }
    const std::string_view ref = in_.substr(pos_ + 1, end - pos_ - 1);
    for (const auto& [entity, c] : kNamedEntities) {
      if (ref == entity) {
        // Goes straight to the output and is not scanned again, so &amp;lt; yields the text &lt;
        // and not <.
        out += c;
        pos_ = end + 1;
        return true;
      }
    }
    if (!ref.starts_with('#')) {
      return Fail(
          fmt::format("unknown entity &{}; (only &lt; &gt; &amp; &quot; &apos; and character "
                      "references are allowed)",
                      ref));
    }
    std::string_view digits = ref.substr(1);
    // Only a lower-case x selects hexadecimal: &#x41; and &#65; both give A, while &#X41; fails as
    // a decimal number.
    const int base = digits.starts_with('x') ? 16 : 10;
    if (base == 16) digits.remove_prefix(1);
    std::uint32_t c = 0;
    const auto [rest, code] =
        std::from_chars(digits.data(), digits.data() + digits.size(), c, base);
    // The whole run must be digits, so &#12a; fails on the leftover a. The length limit leaves at
    // most 9 decimal or 8 hexadecimal digits, which fit in 32 bits.
    if (digits.empty() || code != std::errc() || rest != digits.data() + digits.size() ||
        !IsXmlChar(c)) {
      return Fail(fmt::format("&{}; is not a valid character reference", ref));
    }
    AppendUtf8(out, c);
    pos_ = end + 1;
    return true;
  }

  // Not owned: the text must outlive the parser.
  std::string_view in_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Looks at direct children only and compares names exactly. The pointer goes into children, so it
// is good only until that vector changes or is destroyed.
const XmlElement* XmlElement::Child(std::string_view child_name) const {
  const auto it = std::ranges::find(children, child_name, &XmlElement::name);
  return it == children.end() ? nullptr : &*it;
}

base::Result<std::string> DecodeUtf16File(std::string_view bytes) {
  if (!bytes.starts_with("\xFF\xFE"))
    return base::Fail("the file does not start with the UTF-16LE byte order mark FF FE");
  if (bytes.size() % 2 != 0) return base::Fail("the file ends in the middle of a UTF-16 code unit");
  std::string text;
  text.reserve(bytes.size());
  // Starts after the mark, so the text can begin with <?xml as ParseXml requires. The even size
  // guarantees that Unit has both its bytes.
  for (std::size_t at = 2; at < bytes.size(); at += 2) {
    std::uint32_t c = Unit(bytes, at);
    // A high surrogate needs a complete low one after it. For example, D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and the extra step of 2 passes over the second unit.
    if (IsHighSurrogate(c) && at + 3 < bytes.size() && IsLowSurrogate(Unit(bytes, at + 2))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (Unit(bytes, at + 2) - 0xDC00);
      at += 2;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      // The offset is counted from the start of the file, mark included.
      return base::Failf("an unpaired UTF-16 surrogate at byte {}", at);
    }
    AppendUtf8(text, c);
  }
  return text;
}

base::Result<XmlElement> ParseXml(std::string_view document) { return Parser(document).Document(); }

}  // namespace velto::standins
