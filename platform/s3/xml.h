#pragma once
// The small part of XML that object-store answers use: elements, text,
// the five named entities and numeric character references, CDATA,
// comments and the prolog. Attributes are read past and dropped; namespace
// prefixes stay part of the element name.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kestramar::s3 {

struct XmlNode {
  std::string name;
  std::string text;  // the element's own character data, concatenated
  std::vector<XmlNode> children;

  // The first child with this name, or null.
  const XmlNode* Child(std::string_view child_name) const;
  // The text of the first child with this name; empty when absent.
  std::string ChildText(std::string_view child_name) const;
};

// The document's root element; fails with "xml: ..." on malformed input.
base::Result<XmlNode> ParseXml(std::string_view doc);

// Text escaped for element content or attribute values.
std::string XmlEscape(std::string_view text);

}  // namespace kestramar::s3
