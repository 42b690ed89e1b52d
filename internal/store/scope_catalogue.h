#pragma once
// Every method of the three scopes, generated beside them: which scope offers
// which statement, and how an organisation method binds its organisation.

#include <span>
#include <string_view>

namespace kestramar::store {

struct ScopeMethod {
  std::string_view scope;  // "OrgQ", "AuthQ" or "InstanceQ"
  std::string_view name;   // the statement's name
  std::string_view group;  // the statement's group in the query layer
  // OrgQ: 1 the id is the only parameter, 2 the id and one field, 3 a record
  // whose OrgID is replaced. 0 for the other scopes.
  int rule;
};

std::span<const ScopeMethod> ScopeMethods();

}  // namespace kestramar::store
