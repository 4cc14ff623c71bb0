#include "base/text.h"
#include "standins/xml.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "standins/task_definition.h"

namespace velto::standins {
namespace {

// The bytes as a string.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  // Built from a range, so zero bytes are kept; a string made from a C string would end at the
  // first one, which UTF-16 text has in nearly every Latin letter.
  return std::string(bytes.begin(), bytes.end());
}

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";

TEST(StandinXml, ReadsTheTreeWithReferencesDecoded) {
  // Covers both kinds of quotes around attributes, named, decimal and hexadecimal references, an
  // empty element, a comment, a CDATA section and a processing instruction.
  const auto root =
      ParseXml(std::string(kDeclaration) +
               "<!-- made by hand -->\n"
               "<Task a=\"1 &amp; 2\" b='&quot;q&apos;'>\n"
               "  <Empty/>\n"
               "  <Text>&lt;&gt;&#65;&#x42;&#x1F600;<![CDATA[<raw & text>]]><?skip me?></Text>\n"
               "</Task>\n");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->name, "Task");
  EXPECT_EQ(root->attributes,
            (std::vector<std::pair<std::string, std::string>>{{"a", "1 & 2"}, {"b", "\"q'"}}));
  // Only elements count as children: the comment before the root and the line breaks between the
  // tags add none.
  ASSERT_EQ(root->children.size(), 2u);
  EXPECT_EQ(root->children[0].name, "Empty");
  EXPECT_TRUE(root->children[0].children.empty());
  ASSERT_NE(root->Child("Text"), nullptr);
  // The pieces are joined into one text: &#65; is A, &#x42; is B, and &#x1F600; becomes four UTF-8
  // bytes. The CDATA content is taken literally, with its < and &, and the processing instruction
  // leaves nothing.
  EXPECT_EQ(root->Child("Text")->text, "<>AB\xF0\x9F\x98\x80<raw & text>");
  EXPECT_EQ(root->Child("Missing"), nullptr);
}

TEST(StandinXml, RefusesWhatIsNotWellFormed) {
  struct Case {
    std::string body;  // after the declaration, which is line 1
    std::string error;
  };
  // A body with several mistakes shows which is reported first. In the row of 65 < signs the
  // missing name is reported, not the nesting depth.
  const std::vector<Case> cases = {
      {"", "line 2: the document has no root element"},
      {"<a>", "line 2: <a> is not closed"},
      {"<a><b></a></b>", "line 2: the end tag </a> does not match <b>"},
      {"<a x=1/>", "line 2: the value of attribute x is not quoted"},
      {"<a x='1' x='2'/>", "line 2: attribute x appears twice"},
      {"<a x='<'/>", "line 2: < inside the value of attribute x"},
      {"<a x='1'y='2'/>", "line 2: a space, > or /> was expected in the start tag <a"},
      {"<a>\n&nbsp;</a>",
       "line 3: unknown entity &nbsp; (only &lt; &gt; &amp; &quot; &apos; and character references "
       "are allowed)"},
      {"<a>AT&T</a>",
       "line 2: & that starts no entity or character reference (a literal & is written &amp;)"},
      {"<a>&#0;</a>", "line 2: &#0; is not a valid character reference"},
      {"<a>&#xD800;</a>", "line 2: &#xD800; is not a valid character reference"},
      {"<a>&#x;</a>", "line 2: &#x; is not a valid character reference"},
      {"<a>1 < 2</a>", "line 2: a name was expected here"},
      {"<a>]]></a>", "line 2: ]]> outside a CDATA section"},
      {"<a/><b/>", "line 2: more content follows the root element"},
      {"<a/>text", "line 2: more content follows the root element"},
      {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
       "line 2: document type declarations are not accepted"},
      {"<a><!-- a -- b --></a>", "line 2: -- inside a comment"},
      {"<a><?xml version='1.0'?></a>",
       "line 2: an <?xml ...?> declaration is allowed only at the start"},
      {"<a>\x01</a>", "line 2: the character U+0001 is not allowed in XML"},
      {"<a>\xC3</a>", "line 2: the text is not valid UTF-8"},
      {std::string(65, '<') + "a", "line 2: a name was expected here"},
      {[] {
         // 65 open elements are one more than the 64 allowed. None of them is closed, but the
         // depth must be reported first.
         std::string deep;
         for (int i = 0; i < 65; ++i) deep += "<a>";
         return deep;
       }(),
       "line 2: elements are nested more than 64 deep"},
  };
  for (const Case& c : cases) {
    const auto root = ParseXml(std::string(kDeclaration) + c.body);
    ASSERT_FALSE(root) << c.body;
    EXPECT_EQ(root.error().text(), c.error) << c.body;
  }
  const auto undeclared = ParseXml("<a/>");
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().text(),
            "line 1: the document does not begin with an <?xml ...?> declaration");
}

TEST(StandinXml, DecodesUtf16LittleEndianAfterItsByteOrderMark) {
  // After the mark FF FE come 0x0041, 0x00E9 and the surrogate pair D83D DE00, low byte first. The
  // pair gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which is four bytes in UTF-8.
  const auto text = DecodeUtf16File(Bytes({0xFF, 0xFE, 'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "A\xC3\xA9\xF0\x9F\x98\x80");
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Byte positions count from the start of the file, mark included: a bad unit right after the
  // mark is at byte 2, and one after the letter A at byte 4. A high surrogate is refused both
  // before an ordinary letter and at the end of the file.
  const std::vector<Case> cases = {
      {Bytes({'A', 0}), "the file does not start with the UTF-16LE byte order mark FF FE"},
      {Bytes({0xFE, 0xFF, 0, 'A'}),
       "the file does not start with the UTF-16LE byte order mark FF FE"},
      {Bytes({0xFF, 0xFE, 'A'}), "the file ends in the middle of a UTF-16 code unit"},
      {Bytes({0xFF, 0xFE, 0x3D, 0xD8, 'A', 0}), "an unpaired UTF-16 surrogate at byte 2"},
      {Bytes({0xFF, 0xFE, 'A', 0, 0x00, 0xDE}), "an unpaired UTF-16 surrogate at byte 4"},
      {Bytes({0xFF, 0xFE, 0x3D, 0xD8}), "an unpaired UTF-16 surrogate at byte 2"},
  };
  for (const Case& c : cases) {
    const auto refused = DecodeUtf16File(c.bytes);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().text(), c.error);
  }
}

TEST(StandinTaskDefinition, TakesTheCommandArgumentsTriggerAndAccounts) {
  // The arguments are given with references because the fixture writes them into the XML
  // unchanged; the definition must return them decoded.
  const test_support::TaskFile file = {
      .command = "C:\\Program Files\\velto\\veltod.exe",
      .arguments = "--log-file &quot;C:\\a &amp; b\\agent.log&quot;",
      .principal_user = "HOST\\ann",
      .logon_user = "HOST\\ann"};
  const auto definition = ReadTaskDefinition(base::Utf16LEFile(test_support::TaskDocument(file)));
  ASSERT_TRUE(definition) << definition.error().text();
  EXPECT_EQ(definition->command, "C:\\Program Files\\velto\\veltod.exe");
  EXPECT_EQ(definition->arguments, "--log-file \"C:\\a & b\\agent.log\"");
  EXPECT_TRUE(definition->starts_at_logon);
  // The principal's and the logon trigger's accounts are both listed, even when they are equal.
  EXPECT_EQ(definition->user_ids, (std::vector<std::string>{"HOST\\ann", "HOST\\ann"}));

  test_support::TaskFile disabled = file;
  // The spaces must be ignored when the value is read.
  disabled.logon_enabled = " false ";
  EXPECT_FALSE(
      ReadTaskDefinition(base::Utf16LEFile(test_support::TaskDocument(disabled)))->starts_at_logon);
}

TEST(StandinTaskDefinition, NeedsATaskRoot) {
  // Well-formed and correctly encoded, so only the name of the root element can be the reason to
  // refuse it.
  const auto definition = ReadTaskDefinition(base::Utf16LEFile("<?xml version='1.0'?><Job/>"));
  ASSERT_FALSE(definition);
  EXPECT_EQ(definition.error().text(), "the root element is <Job>, not <Task>");
}

}  // namespace
}  // namespace velto::standins
