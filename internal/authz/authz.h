#pragma once
// Organisation roles and the fixed permission table.

#include <string>
#include <string_view>
#include <vector>

namespace kestramar::authz {

using Permission = std::string;

class Role {
 public:
  Role() = default;
  Role(std::string name) : name_(std::move(name)) {}  // NOLINT: roles travel as text
  Role(const char* name) : name_(name) {}             // NOLINT

  const std::string& str() const { return name_; }
  // "owner", "admin", "auditor", "user" exactly.
  bool Valid() const { return Rank() > 0; }
  // 4, 3, 2, 1 for owner, admin, auditor, user; 0 otherwise.
  int Rank() const;
  // The role's permissions in table order (shared; copy before changing).
  const std::vector<Permission>& Permissions() const;

  friend bool operator==(const Role&, const Role&) = default;

 private:
  std::string name_;
};

inline const Role kOwner{"owner"}, kAdmin{"admin"}, kAuditor{"auditor"}, kUser{"user"};

// Every permission, in table order (what owners and admins hold).
const std::vector<Permission>& AllPermissions();
// The extra permissions of a user who manages a network, in their own order.
const std::vector<Permission>& NetworkManagerPermissions();

}  // namespace kestramar::authz
