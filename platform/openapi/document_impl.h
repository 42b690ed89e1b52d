#pragma once
// The inside of a loaded document; private to this layer.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/openapi/document.h"

namespace kestramar::openapi {

struct Document::Impl {
  // [0] is the loaded document, the rest are the external documents its
  // references named. Held by pointer, so that the addresses below stay
  // valid when the list grows or the document moves.
  std::vector<std::unique_ptr<boost::json::value>> documents;
  // Every reference object found, by address, and the value it resolves to.
  std::unordered_map<const boost::json::object*, const boost::json::value*> targets;

  std::string version;
  std::vector<Server> servers;
  std::vector<Operation> operations;
  std::vector<const boost::json::object*> operation_objects;               // by operation index
  std::vector<std::vector<const boost::json::object*>> parameter_objects;  // by operation index
  std::map<std::string, std::size_t, std::less<>> by_operation_id;
};

}  // namespace kestramar::openapi
