// SVG screening on Expat, without namespace processing: element and
// attribute names arrive as written ("xlink:href"), and the local name is
// what follows the last ":". Expat hands attribute values and character
// data over with entity and character references already decoded, so an
// encoded "javascript:" is judged in its decoded form.

#include "internal/core/svg.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `hay` holds `needle` (lower case) in any letter case, without a copy.
bool ContainsFolded(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  const char first = needle[0];
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (LowerChar(hay[i]) != first) continue;
    std::size_t j = 1;
    while (j < needle.size() && LowerChar(hay[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

std::string_view LocalName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

constexpr std::array<std::string_view, 9> kForbiddenElements = {
    "script", "foreignobject", "iframe", "object", "embed", "audio", "video", "handler", "listener"};

struct Screen {
  XML_Parser parser = nullptr;
  bool refused = false;
  bool seen_element = false;
  int depth = 0;
  // Depths of the open "style" elements; the text of the innermost one
  // gathers only character data directly inside it.
  std::vector<int> style_depths;
  std::vector<std::string> style_texts;

  void Refuse() {
    if (refused) return;
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

bool SafeAttribute(std::string_view raw_name, std::string_view raw_value) {
  const std::string name = base::ToLower(LocalName(raw_name));
  if (name.starts_with("on")) return false;
  const std::string value = base::ToLower(base::TrimSpace(raw_value));
  if (name == "href" || name == "src") {
    const bool ok = value.starts_with("#") || value.starts_with("data:image/png") ||
                    value.starts_with("data:image/jpeg") || value.starts_with("data:image/webp");
    if (!ok) return false;
  }
  return value.find("javascript:") == std::string::npos && value.find("url(http") == std::string::npos &&
         value.find("url(//") == std::string::npos;
}

void XMLCALL OnStart(void* data, const XML_Char* raw_name, const XML_Char** attrs) {
  auto* s = static_cast<Screen*>(data);
  if (s->refused) return;
  const std::string name = base::ToLower(LocalName(raw_name));
  if (!s->seen_element) {
    s->seen_element = true;
    if (name != "svg") return s->Refuse();
  }
  if (std::find(kForbiddenElements.begin(), kForbiddenElements.end(), name) != kForbiddenElements.end()) {
    return s->Refuse();
  }
  for (const XML_Char** a = attrs; a[0] != nullptr; a += 2) {
    if (!SafeAttribute(a[0], a[1])) return s->Refuse();
  }
  ++s->depth;
  if (name == "style") {
    s->style_depths.push_back(s->depth);
    s->style_texts.emplace_back();
  }
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* s = static_cast<Screen*>(data);
  if (s->refused) return;
  if (!s->style_depths.empty() && s->style_depths.back() == s->depth) {
    const std::string text = base::ToLower(s->style_texts.back());
    s->style_depths.pop_back();
    s->style_texts.pop_back();
    if (text.find("@import") != std::string::npos || text.find("url(") != std::string::npos ||
        text.find("javascript:") != std::string::npos) {
      return s->Refuse();
    }
  }
  --s->depth;
}

void XMLCALL OnText(void* data, const XML_Char* text, int len) {
  auto* s = static_cast<Screen*>(data);
  if (s->refused || s->style_depths.empty() || s->style_depths.back() != s->depth) return;
  s->style_texts.back().append(text, static_cast<std::size_t>(len));
}

void XMLCALL OnXMLDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
  auto* s = static_cast<Screen*>(data);
  if (encoding != nullptr && base::ToLower(encoding) != "utf-8") s->Refuse();
}

// A document type is a declaration: allowed only before the first element.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* s = static_cast<Screen*>(data);
  if (s->seen_element) s->Refuse();
}

// Declared entities never pass (the text test refuses them first); an
// entity the parser skips is an undeclared one.
void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  static_cast<Screen*>(data)->Refuse();
}
void XMLCALL OnSkippedEntity(void* data, const XML_Char*, int) { static_cast<Screen*>(data)->Refuse(); }
// No external entity is ever loaded.
int XMLCALL OnExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

struct ParserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

bool safeSVG(std::string_view bytes) {
  if (ContainsFolded(bytes, "<!entity")) return false;
  // The document is read as UTF-8 whatever it declares; a declaration of
  // another character set is refused by the declaration handler.
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return false;
  Screen s;
  s.parser = parser.get();
  XML_SetUserData(parser.get(), &s);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetXmlDeclHandler(parser.get(), OnXMLDecl);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), OnEntityDecl);
  XML_SetSkippedEntityHandler(parser.get(), OnSkippedEntity);
  XML_SetExternalEntityRefHandler(parser.get(), OnExternalEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // Fed in slices so that a length beyond int never reaches the parser.
  constexpr std::size_t kSlice = 1 << 20;
  std::size_t off = 0;
  do {
    const std::size_t n = std::min(kSlice, bytes.size() - off);
    const bool last = off + n == bytes.size();
    const XML_Status st = XML_Parse(parser.get(), bytes.data() + off, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    if (st != XML_STATUS_OK || s.refused) return false;
    off += n;
  } while (off < bytes.size());
  return s.seen_element;
}

}  // namespace kestramar::core
