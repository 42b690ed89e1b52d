// The people of the caller's organisation and their credentials: users,
// teams with their roles and memberships, invitations, service accounts and
// the personal access tokens of every member.

#include <string>
#include <utility>
#include <vector>

#include "internal/api/convert.h"
#include "internal/api/convert_people.h"
#include "internal/api/gen/records/tokens.h"
#include "internal/api/gen/records/users.h"
#include "internal/api/responses.h"
#include "internal/api/server.h"
#include "internal/core/access_tokens.h"
#include "internal/core/core.h"
#include "internal/core/teams.h"
#include "internal/core/users.h"
#include "internal/store/scopes.h"

// After the records: its writers see only what is declared before it.
#include "internal/api/serve_call.h"

namespace kestramar::api {

namespace {

// The answer as the read built it.
constexpr auto kAsIs = [](auto v) { return v; };

// The domain's input of a team role: absent provider values are empty.
core::TeamRoleInput teamRoleInput(const apigen::TeamRoleInput& in) {
  // Name and Source are passed on as given. A role with the name "lead" and no provider fields
  // arrives with two empty strings, so the domain cannot tell an absent provider value from an
  // empty one.
  return core::TeamRoleInput{
      .Name = in.Name, .Source = in.Source.value(), .IdpID = deref(in.IdpId), .IdpValue = deref(in.IdpValue)};
}

// Shared by creation and rotation, which both end in an account and a new token. The argument is
// taken by value so that the token can be moved into the answer after the account has been
// converted.
apigen::ServiceAccountCreated issuedJSON(core::IssuedServiceAccount issued) {
  apigen::ServiceAccountCreated out;
  out.ServiceAccount = serviceAccountJSON(issued.Account);
  out.Token = std::move(issued.Token);
  return out;
}

}  // namespace

// Adds to a team row what the caller may change. It asks the service for the rights on each call,
// so it belongs inside a callback that is already doing blocking work; for many teams, ask once
// and use the free function, as ListTeams does.
base::Result<apigen::Team> API::teamJSON(const http::Request& r, const sqlcgen::GetTeamRow& team) const {
  KM_ASSIGN_OR_RETURN(auto may_change, Svc->TeamRights(r.Context(), *orgQ(r).second));
  // The qualifier is required: inside the class the plain name finds this member and hides the
  // free function of the same name.
  return api::teamJSON(team, may_change);
}

// Answers a team with its roles and members, for GetTeam with 200 and for AddTeamMember with 201.
// The team is read first and alone, because its failure has an answer of its own. team_id is a
// reference, so the caller must keep the string alive until the awaited task has finished.
http::Task<void> API::teamDetail(http::ResponseWriter& w, const http::Request& r, const std::string& team_id,
                                 int status) {
  const auto scope = orgQ(r);
  const store::OrgQ& q = scope.first;
  const base::Context& ctx = r.Context();
  // Any failure to read the team itself, not only a missing row, is the
  // same "team not found": nothing of it is shown.
  auto team = co_await blocking(r, [&] { return q.GetTeam(ctx, team_id); });
  if (!team) {
    writeError(w, core::Error{404, "not_found", "team not found", ""});
    co_return;
  }
  // From here on the team is known to exist, so a failure to read its roles, members or rights
  // goes through the usual error answer and is not disguised as "team not found".
  co_await serveCall(
      *this, w, r, status,
      [&]() -> base::Result<apigen::TeamDetail> {
        KM_ASSIGN_OR_RETURN(auto roles, q.ListTeamRoles(ctx, team_id));
        KM_ASSIGN_OR_RETURN(auto members, q.ListTeamMembers(ctx, team_id));
        apigen::TeamDetail out;
        // The row read above is reused and only the rights are asked for, so the team is not
        // fetched twice.
        KM_ASSIGN_OR_RETURN(out.Team, teamJSON(r, *team));
        out.Roles.reserve(roles.size());
        for (const auto& role : roles) out.Roles.push_back(teamRoleJSON(role));
        out.Members.reserve(members.size());
        for (const auto& m : members) out.Members.push_back(teamMembershipJSON(m));
        return out;
      },
      kAsIs);
}

http::Task<void> API::ListUsers(http::ResponseWriter& w, http::Request& r, apigen::ListUsersParams params) {
  const auto scope = orgQ(r);
  const authn::Principal& p = *scope.second;
  const base::Context& ctx = r.Context();
  sqlcgen::ListUsersParams filter;
  // An empty value means the same as an absent one. A query with an empty status and "ann" as Q
  // therefore filters by "ann" alone, where a literal empty status would be compared with the
  // stored ones.
  if (params.Status && !params.Status->value().empty()) filter.Status = params.Status->value();
  if (params.Q && !params.Q->empty()) filter.Q = *params.Q;
  co_await serveCall(
      *this, w, r, 200,
      [&]() -> base::Result<std::vector<apigen::User>> {
        std::vector<apigen::User> out;
        // The users, then the passkeys and teams of all of them in two
        // reads (not two per user), in one read transaction.
        KM_TRY(Svc->Store.Read(ctx, [&](const store::ReadTx& tx) -> base::Status {
          // A fresh scope bound to tx. The scope taken at the top of the handler is not part of
          // this transaction, and reads through it could see a different state from the extras
          // read next.
          const store::OrgQ q = tx.Org(p.OrgID);
          KM_ASSIGN_OR_RETURN(auto rows, q.ListUsers(ctx, filter));
          // Gets the scope but not the rows or the filter, so its cost does not shrink when the
          // filter leaves few users. The conversion below then picks from extras without further
          // reads.
          KM_ASSIGN_OR_RETURN(const UserExtras extras, userExtras(ctx, q));
          out.reserve(rows.size());
          for (const auto& u : rows) out.push_back(userJSON(u, extras));
          return base::Ok();
        }));
        return out;
      },
      kAsIs);
}

http::Task<void> API::GetUser(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const auto scope = orgQ(r);
  const store::OrgQ& q = scope.first;
  const base::Context& ctx = r.Context();
  auto user = co_await blocking(r, [&]() -> base::Result<apigen::User> {
    // The row and the details that userJSON reads through q are fetched in the same hop to the
    // pool, so the handler waits once.
    KM_ASSIGN_OR_RETURN(auto row, q.GetUser(ctx, id.ToString()));
    return userJSON(ctx, q, row);
  });
  // Any failure of the read is the same "user not found"; the scope makes
  // a user of another organisation equally unknown.
  if (!user) {
    writeError(w, core::Error{404, "not_found", "user not found", ""});
    co_return;
  }
  writeJSON(w, 200, *user);
}

http::Task<void> API::UpdateUser(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::UserUpdate body;
  if (!co_await decodeOrFail(*this, w, r, body)) co_return;
  core::UserUpdate in;
  // Each field is copied only when the body has it. A body with just a Status leaves both role
  // fields of the input unset, which tells the service to leave them alone rather than to blank
  // them.
  if (body.OrgRole) in.OrgRole = body.OrgRole->value();
  if (body.OrgRoleSource) in.OrgRoleSource = body.OrgRoleSource->value();
  if (body.Status) in.Status = body.Status->value();
  co_await serveCall(
      *this, w, r, 200,
      [&]() -> base::Result<apigen::User> {
        // The service returns the changed row, but userJSON needs the scope for what lies outside
        // that row. The scope is a temporary here and lives until the return expression has been
        // evaluated.
        KM_ASSIGN_OR_RETURN(auto row, Svc->UpdateUser(r.Context(), p, id.ToString(), in));
        return userJSON(r.Context(), orgQ(r).first, row);
      },
      kAsIs);
}

http::Task<void> API::DeleteUser(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  co_await serveNoContent(*this, w, r, [&] { return Svc->DeleteUser(r.Context(), p, id.ToString()); });
}

http::Task<void> API::ListTeams(http::ResponseWriter& w, http::Request& r) {
  const auto scope = orgQ(r);
  const base::Context& ctx = r.Context();
  co_await serveCall(
      *this, w, r, 200,
      [&]() -> base::Result<std::vector<apigen::Team>> {
        KM_ASSIGN_OR_RETURN(auto rows, scope.first.ListTeams(ctx));
        // One answer of the rights serves every team of the list.
        KM_ASSIGN_OR_RETURN(auto may_change, Svc->TeamRights(ctx, *scope.second));
        std::vector<apigen::Team> out;
        out.reserve(rows.size());
        // Uses the free function with the rights fetched once. The member teamJSON would ask the
        // service again for each row: 30 teams would mean 30 questions instead of one.
        for (const auto& t : rows) out.push_back(api::teamJSON(t, may_change));
        return out;
      },
      kAsIs);
}

http::Task<void> API::GetTeam(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // The temporary id string lives until the end of this full expression, and so across the
  // co_await. Storing the task and awaiting it in a later statement would leave teamDetail with a
  // dangling reference.
  co_await teamDetail(w, r, id.ToString(), 200);
}

http::Task<void> API::CreateTeam(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::TeamInput in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // A failure of the rights after the commit answers through fail; the
  // team stands.
  co_await serveCall(
      *this, w, r, 201,
      [&]() -> base::Result<apigen::Team> {
        KM_ASSIGN_OR_RETURN(auto row, Svc->CreateTeam(r.Context(), p, in.Name, in.Description));
        return teamJSON(r, row);
      },
      kAsIs);
}

http::Task<void> API::UpdateTeam(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::TeamInput in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  co_await serveCall(
      *this, w, r, 200,
      [&]() -> base::Result<apigen::Team> {
        // Name and Description are both handed over whatever the body held, as the input record is
        // the one used for creation.
        KM_ASSIGN_OR_RETURN(auto row,
                            Svc->UpdateTeam(r.Context(), p, id.ToString(), in.Name, in.Description));
        return teamJSON(r, row);
      },
      kAsIs);
}

http::Task<void> API::DeleteTeam(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  co_await serveNoContent(*this, w, r, [&] { return Svc->DeleteTeam(r.Context(), p, id.ToString()); });
}

http::Task<void> API::CreateTeamRole(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::TeamRoleInput in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // The body is converted inside the callback, so in has to stay alive until the call is done; it
  // does, as a local of the coroutine.
  co_await serveCall(
      *this, w, r, 201, [&] { return Svc->CreateTeamRole(r.Context(), p, id.ToString(), teamRoleInput(in)); },
      [](const auto& v) { return teamRoleJSON(v); });
}

http::Task<void> API::UpdateTeamRole(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                     base::Uuid role_id) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::TeamRoleInput in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  co_await serveCall(
      *this, w, r, 200,
      [&] {
        // The role id travels together with the team id from the path, so the service is told
        // which team the role is expected under.
        return Svc->UpdateTeamRole(r.Context(), p, id.ToString(), role_id.ToString(), teamRoleInput(in));
      },
      [](const auto& v) { return teamRoleJSON(v); });
}

http::Task<void> API::DeleteTeamRole(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                     base::Uuid role_id) {
  const authn::Principal& p = *orgQ(r).second;
  co_await serveNoContent(
      *this, w, r, [&] { return Svc->DeleteTeamRole(r.Context(), p, id.ToString(), role_id.ToString()); });
}

http::Task<void> API::AddTeamMember(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::TeamMemberInput in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // An absent RoleId becomes an empty string, so a member can be added without naming a role. Only
  // success or failure of the call matters here, as the answer is built by a fresh read
  // afterwards.
  auto added = co_await blocking(
      r, [&] { return Svc->AddTeamMember(r.Context(), p, id.ToString(), in.UserId, deref(in.RoleId)); });
  if (!added) co_return fail(w, r, added.error());
  // The whole team, so that the answer already lists the new membership.
  co_await teamDetail(w, r, id.ToString(), 201);
}

http::Task<void> API::RemoveTeamMember(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                       base::Uuid membership_id) {
  const authn::Principal& p = *orgQ(r).second;
  // The second id is that of the membership, not of the user, although AddTeamMember takes a user
  // id. A caller finds it among the members in the team's detail answer.
  co_await serveNoContent(*this, w, r, [&] {
    return Svc->RemoveTeamMember(r.Context(), p, id.ToString(), membership_id.ToString());
  });
}

http::Task<void> API::ListInvitations(http::ResponseWriter& w, http::Request& r) {
  // The pair from orgQ is a temporary, but the principal it points to is not, so OrgID may be read
  // through it. The helper takes the organisation as an argument and does not assume the caller's.
  co_await listInvitations(w, r, orgQ(r).second->OrgID);
}

http::Task<void> API::CreateInvitation(http::ResponseWriter& w, http::Request& r) {
  co_await createInvitation(w, r, orgQ(r).second->OrgID);
}

http::Task<void> API::RevokeInvitation(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  co_await serveNoContent(*this, w, r, [&] { return Svc->RevokeInvitation(r.Context(), p, id.ToString()); });
}

http::Task<void> API::ListServiceAccounts(http::ResponseWriter& w, http::Request& r) {
  const auto scope = orgQ(r);
  co_await serveList(
      *this, w, r, [&] { return scope.first.ListServiceAccounts(r.Context()); },
      [](const auto& row) { return serviceAccountJSON(row); });
}

http::Task<void> API::CreateServiceAccount(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::ServiceAccountCreate in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // The token is part of this answer through issuedJSON, while the list above shows the account
  // record alone. A client has to store it from here.
  co_await serveCall(
      *this, w, r, 201,
      [&] { return Svc->CreateServiceAccount(r.Context(), p, in.Name, in.OrgRole.value(), in.ExpiresAt); },
      issuedJSON);
}

http::Task<void> API::RotateServiceAccount(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::ServiceAccountRotate in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // Answers 200 and not 201, because the account stays the same and only its token is issued anew.
  // The body's ExpiresAt is passed on for that new token.
  co_await serveCall(
      *this, w, r, 200,
      [&] { return Svc->RotateServiceAccount(r.Context(), p, id.ToString(), in.ExpiresAt); }, issuedJSON);
}

http::Task<void> API::DeleteServiceAccount(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  co_await serveNoContent(*this, w, r,
                          [&] { return Svc->DeleteServiceAccount(r.Context(), p, id.ToString()); });
}

http::Task<void> API::ListAccessTokens(http::ResponseWriter& w, http::Request& r) {
  const auto scope = orgQ(r);
  // Lists the tokens of the whole organisation. Unlike ListMyAccessTokens it gives no user id, so
  // just the scope limits what is returned.
  co_await serveList(
      *this, w, r, [&] { return scope.first.ListAccessTokens(r.Context()); },
      [](const auto& row) { return accessTokenJSON(row); });
}

http::Task<void> API::RevokeAccessToken(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  // Passes the principal along with the id, since the token may belong to another member than the
  // caller; a user's own tokens go through DeleteMyAccessToken instead.
  co_await serveNoContent(*this, w, r, [&] { return Svc->RevokeAccessToken(r.Context(), p, id.ToString()); });
}

}  // namespace kestramar::api
