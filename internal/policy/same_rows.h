#pragma once
// Row-by-row equality of two snapshots' tables and of two access records'
// per-device rows (package-internal). Each record's fields are bound by a
// structured binding, so a field added to a record without being compared
// here fails to compile.

#include <vector>

#include "internal/policy/access.h"
#include "internal/policy/policy.h"
#include "internal/policy/tables.h"

namespace kestramar::policy {

// Whether the tables hold the same rows, the access rules left out. The
// indexes derived from the rows (by user, team, name, ...) follow from them
// and are not compared.
bool SameRowsBesidesRules(const OrgTables& a, const OrgTables& b);
bool SameRules(const std::vector<AccessRule>& a, const std::vector<AccessRule>& b);

// Equality of the access record's parts that a map reads. Resources are
// compared by value (two records of one organisation's loads point into
// different tables).
bool SameFlow(const Flow& a, const Flow& b);
bool SameExitUse(const ExitUse& a, const ExitUse& b);
bool SameInternet(const std::vector<InternetUse>& a, const std::vector<InternetUse>& b);
bool SameResStates(const std::map<AppIdx, ResState>& a, const std::map<AppIdx, ResState>& b);
bool SameLocal(const std::map<AppIdx, LocalUse>& a, const std::map<AppIdx, LocalUse>& b);

}  // namespace kestramar::policy
