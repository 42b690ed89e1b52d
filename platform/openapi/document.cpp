/*
 * Gives read access to a loaded document: lookups on operations, and functions that reach the JSON
 * behind them. They all read the Impl that the loader filled, and what they return points into it,
 * so results must not outlive the Document. Only set_servers changes anything.
 */
#include "platform/openapi/document.h"

#include "platform/openapi/document_impl.h"
#include "platform/openapi/document_json.h"

namespace kestramar::openapi {

// The view points into this operation's map. An absent extension and an empty one look the same to
// the caller.
std::string_view Operation::StringExtension(std::string_view name) const {
  auto it = string_extensions.find(name);
  return it == string_extensions.end() ? std::string_view() : std::string_view(it->second);
}

bool Operation::BoolExtension(std::string_view name) const {
  auto it = bool_extensions.find(name);
  return it != bool_extensions.end() && it->second;
}

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves the source without its Impl, which the accessors dereference, so a moved-from
// document may only be assigned to or destroyed.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

const std::string& Document::version() const { return impl_->version; }
const std::vector<Server>& Document::servers() const { return impl_->servers; }
void Document::set_servers(std::vector<Server> servers) { impl_->servers = std::move(servers); }
std::span<const Operation> Document::operations() const { return impl_->operations; }

const Operation* Document::FindOperation(std::string_view operation_id) const {
  auto it = impl_->by_operation_id.find(operation_id);
  return it == impl_->by_operation_id.end() ? nullptr : &impl_->operations[it->second];
}

const boost::json::object& Root(const Document& doc) { return doc.impl().documents.front()->get_object(); }

// References are looked up by the object's address, so `v` has to be a value inside the document;
// a copy of a reference object is not found and comes back unchanged.
const boost::json::value& Resolve(const Document& doc, const boost::json::value& v) {
  const auto* obj = v.if_object();
  if (obj == nullptr) return v;
  const auto& targets = doc.impl().targets;
  auto it = targets.find(obj);
  return it == targets.end() ? v : *it->second;
}

const boost::json::object& OperationObject(const Document& doc, const Operation& op) {
  // The index is the operation's position in this document; at() throws when it is out of range.
  return *doc.impl().operation_objects.at(op.index);
}

const boost::json::object& ParameterObject(const Document& doc, const Operation& op, std::size_t i) {
  return *doc.impl().parameter_objects.at(op.index).at(i);
}

const boost::json::value* Schema(const Document& doc, std::string_view name) {
  const auto* components = Root(doc).if_contains("components");
  const auto* schemas = components && components->is_object() ? components->get_object().if_contains("schemas")
                                                               : nullptr;
  const auto* schema = schemas && schemas->is_object() ? schemas->get_object().if_contains(name) : nullptr;
  return schema ? &Resolve(doc, *schema) : nullptr;
}

}  // namespace kestramar::openapi
