#include "platform/s3/xml.h"

#include <cstdint>

#include "platform/unicode/utf8.h"

namespace kestramar::s3 {

const XmlNode* XmlNode::Child(std::string_view child_name) const {
  for (const auto& c : children)
    if (c.name == child_name) return &c;
  return nullptr;
}

std::string XmlNode::ChildText(std::string_view child_name) const {
  const XmlNode* c = Child(child_name);
  return c ? c->text : std::string();
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view doc) : s_(doc) {}

  base::Result<XmlNode> Document() {
    SkipMisc();
    if (!Peek('<')) return Error("no root element");
    KM_ASSIGN_OR_RETURN(XmlNode root, Element(0));
    SkipMisc();
    if (pos_ != s_.size()) return Error("content after the root element");
    return root;
  }

 private:
  std::unexpected<base::Failure> Error(std::string_view what) const {
    return base::Fail("xml: " + std::string(what) + " at byte " + std::to_string(pos_));
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool StartsWith(std::string_view p) const { return s_.substr(pos_).starts_with(p); }
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool SkipPast(std::string_view end) {
    const auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }
  // Blanks, the XML declaration, processing instructions, comments, DOCTYPE.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (StartsWith("<?")) {
        if (!SkipPast("?>")) return;
      } else if (StartsWith("<!--")) {
        if (!SkipPast("-->")) return;
      } else if (StartsWith("<!DOCTYPE")) {
        if (!SkipPast(">")) return;
      } else {
        return;
      }
    }
  }
  std::string Name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '=') break;
      ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }
  base::Status Entity(std::string& out) {
    const auto semi = s_.find(';', pos_);
    if (semi == std::string_view::npos || semi - pos_ > 12) return Error("bad entity");
    const std::string_view ent = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      std::uint32_t cp = 0;
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      if (digits.empty()) return Error("bad character reference");
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return Error("bad character reference");
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF) return Error("bad character reference");
      }
      unicode::AppendUTF8(out, static_cast<char32_t>(cp));
    } else {
      return Error("unknown entity");
    }
    return base::Ok();
  }
  base::Result<XmlNode> Element(int depth) {
    if (depth > 64) return Error("nesting too deep");
    ++pos_;  // '<'
    XmlNode node;
    node.name = Name();
    if (node.name.empty()) return Error("empty element name");
    // Attributes: name="value" or name='value', skipped.
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unterminated start tag");
      if (StartsWith("/>")) {
        pos_ += 2;
        return node;
      }
      if (Peek('>')) {
        ++pos_;
        break;
      }
      if (Name().empty()) return Error("bad attribute");
      SkipSpace();
      if (!Peek('=')) return Error("attribute without value");
      ++pos_;
      SkipSpace();
      if (!Peek('"') && !Peek('\'')) return Error("unquoted attribute value");
      const char q = s_[pos_++];
      const auto end = s_.find(q, pos_);
      if (end == std::string_view::npos) return Error("unterminated attribute value");
      pos_ = end + 1;
    }
    // Content.
    for (;;) {
      if (pos_ >= s_.size()) return Error("unterminated element " + node.name);
      const char c = s_[pos_];
      if (c == '<') {
        if (StartsWith("</")) {
          pos_ += 2;
          const std::string end = Name();
          SkipSpace();
          if (end != node.name || !Peek('>')) return Error("mismatched end tag " + end);
          ++pos_;
          return node;
        }
        if (StartsWith("<!--")) {
          if (!SkipPast("-->")) return Error("unterminated comment");
          continue;
        }
        if (StartsWith("<![CDATA[")) {
          pos_ += 9;
          const auto end = s_.find("]]>", pos_);
          if (end == std::string_view::npos) return Error("unterminated CDATA");
          node.text.append(s_.substr(pos_, end - pos_));
          pos_ = end + 3;
          continue;
        }
        if (StartsWith("<?")) {
          if (!SkipPast("?>")) return Error("unterminated processing instruction");
          continue;
        }
        KM_ASSIGN_OR_RETURN(XmlNode child, Element(depth + 1));
        node.children.push_back(std::move(child));
      } else if (c == '&') {
        KM_TRY(Entity(node.text));
      } else {
        node.text += c;
        ++pos_;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

base::Result<XmlNode> ParseXml(std::string_view doc) { return Parser(doc).Document(); }

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kestramar::s3
