#include "internal/docker/escape.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cstring>

namespace kestramar::docker {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void Percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

}  // namespace

std::string EscapeSegment(std::string_view name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (Unreserved(c) || (c != 0 && std::strchr("!$&'()*+,;=:@", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      Percent(out, c);
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      Percent(out, c);
    }
  }
  return out;
}

std::string ServiceFilter(std::string_view service) {
  std::string label = "com.docker.compose.service=";
  label.append(service);
  return "{\"label\":[" + boost::json::serialize(boost::json::string(label)) + "],\"status\":[\"running\"]}";
}

}  // namespace kestramar::docker
