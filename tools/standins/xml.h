#pragma once
// A small XML reader for task definitions: it accepts only well-formed documents (an <?xml ...?>
// declaration first, one root element, matched tags, quoted attributes, the five named entities and
// numeric character references) and hands back the element tree. Document type declarations are
// refused: task files have none, and they are the way to the entity tricks a reader must not
// follow.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velto::standins {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // values with references decoded
  std::string text;  // the character data directly inside, references decoded, pieces joined
  std::vector<XmlElement> children;

  // The first child called name; nullptr when there is none.
  const XmlElement* Child(std::string_view child_name) const;
};

// The text of a UTF-16LE file that starts with its byte order mark (FF FE), in UTF-8.
base::Result<std::string> DecodeUtf16File(std::string_view bytes);

// The root element of document (UTF-8). The error names the line and what is wrong there.
base::Result<XmlElement> ParseXml(std::string_view document);

}  // namespace velto::standins
