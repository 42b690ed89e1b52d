#pragma once
// Directory provisioning: the users and groups that an organisation's
// identity provider creates, changes and deletes through its SCIM
// endpoint. The endpoint decodes the protocol; every change it asks for is
// one operation here: it checks what the stored rows allow, writes in one
// transaction, audits under the endpoint's actor and queues the events of
// what it changed (through RevokeUser and the reconciliation of members).
//
//   core::Provisioning& p = svc.Provisioning();
//   auto user = p.CreateUser(ctx, source, {.UserName = "ada", ...});
//
// A duplicate of a unique value fails with kProvisionedConflict; an
// unknown member with a domain error (400 "invalid_member").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/actor.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/db/sqlcgen/users.h"
#include "platform/base/context.h"
#include "platform/base/failure.h"
#include "platform/base/result.h"

namespace kestramar::store {
class Store;
class Tx;
}  // namespace kestramar::store

namespace kestramar::core {

class Service;

// The failure of a change that met a value another row holds (an external
// id, a user name, a group's display name).
inline const base::FailureKind kProvisionedConflict{"conflict"};

// Where a change comes from: the endpoint's organisation and identity
// provider, and the actor its audit records name.
struct ProvisioningSource {
  std::string OrgID;
  std::string IdpID;
  std::string Issuer;
  audit::Actor Actor;
};

// A new user as the provider sends it, its e-mail and name already derived
// by the protocol's rules.
struct ProvisionedUser {
  std::string UserName;
  std::string ExternalID;
  std::string Email;
  std::string Name;
  bool Active = true;
};

// The wanted values of a replace or patch; empty texts keep what is stored,
// an absent Active keeps the status.
struct ProvisionedUserChange {
  std::string Email;
  std::string Name;
  std::string UserName;
  std::string ExternalID;
  std::optional<bool> Active;
};

// One step of a group patch, applied in order inside the patch's write; a
// Fail step ends the patch with its failure (nothing of it is kept).
struct GroupStep {
  enum class Kind { AddMembers, RemoveMembers, ReplaceMembers, Rename, Fail };
  Kind Op = Kind::AddMembers;
  std::vector<std::string> Members;  // AddMembers, RemoveMembers, ReplaceMembers
  std::string Name;                  // Rename
  std::optional<base::Failure> Failure;  // Fail
};

class Provisioning {
 public:
  explicit Provisioning(Service& svc);
  Provisioning(const Provisioning&) = delete;
  Provisioning& operator=(const Provisioning&) = delete;

  // Users. A new user whose external id a deleted user still holds takes
  // it over (the deleted row keeps its record without it, audited
  // "user.scim.release"); one whose e-mail matches a user of the same
  // provider not yet provisioned links that user instead ("user.scim.link").
  // Gives the user as stored after.
  base::Result<sqlcgen::User> CreateUser(const base::Context& ctx, const ProvisioningSource& src,
                                         const ProvisionedUser& in);
  // Applies `change` to `before` (the user as read before the request) and
  // audits `action` ("user.scim.replace" or "user.scim.patch") with
  // `with_active`: the patch names the wanted status in its record.
  base::Status UpdateUser(const base::Context& ctx, const ProvisioningSource& src, const sqlcgen::User& before,
                          const ProvisionedUserChange& change, std::string_view action, bool with_active);
  // Deletes the user through RevokeUser.
  base::Status DeleteUser(const base::Context& ctx, const ProvisioningSource& src, std::string_view user_id);

  // Groups. Members must be users of the source's provider; every user
  // whose memberships change is reconciled in the same write.
  base::Status CreateGroup(const base::Context& ctx, const ProvisioningSource& src, std::string_view id,
                           std::string_view display_name, std::string_view external_id,
                           const std::vector<std::string>& members);
  base::Status ReplaceGroup(const base::Context& ctx, const ProvisioningSource& src, std::string_view id,
                            std::string_view display_name, std::string_view external_id,
                            const std::vector<std::string>& members);
  // The steps of one patch request of `operations` operations.
  base::Status PatchGroup(const base::Context& ctx, const ProvisioningSource& src, const sqlcgen::ScimGroup& g,
                          const std::vector<GroupStep>& steps, std::size_t operations);
  base::Status DeleteGroup(const base::Context& ctx, const ProvisioningSource& src, const sqlcgen::ScimGroup& g);

  // Records the endpoint's last synchronisation in a write of its own; a
  // failure is dropped (the change it follows has committed).
  void RecordSync(const base::Context& ctx, std::string_view org_id);

 private:
  base::Status applyUser(const base::Context& ctx, store::Tx& tx, const ProvisioningSource& src,
                         const sqlcgen::User& u, const ProvisionedUserChange& want);
  base::Status setMembers(const base::Context& ctx, store::Tx& tx, const ProvisioningSource& src,
                          std::string_view group_id, bool replace, const std::vector<std::string>& adds,
                          const std::vector<std::string>& removes);

  Service& svc_;
  store::Store& store_;
};

}  // namespace kestramar::core
