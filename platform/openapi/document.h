#pragma once
// A loaded OpenAPI 3 document: its servers and its operations, with every
// reference inside it resolved. This header names no JSON library; code
// that needs the document's JSON (schemas, bodies) includes
// "platform/openapi/document_json.h".

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestramar::openapi {

struct Server {
  std::string url;
  std::string description;  // empty when the document gives none
};

enum class ParameterIn { kPath, kQuery, kHeader, kCookie };

struct Parameter {
  std::string name;
  ParameterIn in = ParameterIn::kQuery;
  bool required = false;
  // Of the parameter's schema, its reference followed; empty when absent.
  std::string type;
  std::string format;
};

struct Operation {
  std::string method;  // upper case: "GET", "POST", ...
  std::string path;    // the path template as written: "/org/devices/{id}"
  std::string operation_id;
  std::vector<std::string> tags;
  // The path item's parameters, then the operation's own; an operation's
  // parameter replaces the path item's of the same name and location.
  std::vector<Parameter> parameters;
  // The operation's "x-" members whose values are strings or booleans.
  std::map<std::string, std::string, std::less<>> string_extensions;
  std::map<std::string, bool, std::less<>> bool_extensions;
  std::size_t index = 0;  // position in Document::operations()

  // The value of a string extension, or empty when absent.
  std::string_view StringExtension(std::string_view name) const;
  // The value of a boolean extension, or false when absent.
  bool BoolExtension(std::string_view name) const;
};

class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The document's "openapi" member, for example "3.0.3".
  const std::string& version() const;

  // The servers as loaded, until set_servers replaces them. Only this list
  // changes; the document's JSON keeps the servers it was loaded with.
  const std::vector<Server>& servers() const;
  void set_servers(std::vector<Server> servers);

  // Every operation, ordered by path template (by bytes), then by method
  // name (DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT, TRACE).
  std::span<const Operation> operations() const;
  const Operation* FindOperation(std::string_view operation_id) const;

  // The parsed JSON and the resolved references, opaque here; the
  // functions of document_json.h read them.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  friend class Loader;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestramar::openapi
