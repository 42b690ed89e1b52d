#pragma once
// Test and benchmark support, never linked into the server: writes an
// organisation into a real database so that the loader can read it back.
// The source is a policy fixture (the JSON of internal/policy/fixture.h), a
// generated organisation (internal/policy/synth.h) or rows built by hand;
// partners are written first as organisations of their own, then the
// organisation, then the shares between them and the cross-organisation
// address tables. Every row goes through the store's write transactions (one
// per organisation) and the query layer's generated statements.
//
// Loading the organisation back with loadOrg gives the snapshot the rows
// build, except for what the loader takes from the running server (online
// state, shared relay regions, the tunnel host; WrittenOrg lists the online
// devices) or derives rather than reads (see WriteRows).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/policy/builder.h"
#include "internal/policy/synth.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class Store;
}

namespace kestramar::control::testing {

struct WriteOptions {
  // Unix milliseconds written as created and updated times of rows whose
  // record carries no time of its own.
  std::int64_t now_ms = 1;
};

// What the loader does not read from the database.
struct WrittenOrg {
  std::string org_id;
  // Partner organisations written, ascending.
  std::vector<std::string> partner_ids;
  // Devices of the organisation and its partners that the rows show online:
  // the loader takes the online state from the server's open streams.
  std::vector<std::string> online;
};

// The organisation of the rows with its partners (the rows' Partners
// snapshots) and shares. Not written, since the loader does not read them
// from the organisation's rows: the online state, shared relay regions, the
// tunnel host, the DNS version (a hash of what is written), the roles and
// flags of gateway stacks (from their instance gateway), certificate
// fingerprints and names, hosted WireGuard devices and the addresses of
// relay nodes whose host name is not an address. Name patterns are stored
// as a set, so they load in byte order. Schema checks and foreign keys are
// off while it writes: fixtures need not be states the service would write.
base::Result<WrittenOrg> WriteRows(const base::Context& ctx, store::Store& st, const policy::OrgRows& rows,
                                   const WriteOptions& options = {});
// A fixture in the JSON format of internal/policy/fixture.h.
base::Result<WrittenOrg> WriteFixture(const base::Context& ctx, store::Store& st, std::string_view json,
                                      const WriteOptions& options = {});
// A generated organisation; returns what Synthesize returned, so a caller
// knows the shaped devices.
base::Result<policy::SynthOrg> WriteSynth(const base::Context& ctx, store::Store& st,
                                          const policy::SynthOptions& synth, const WriteOptions& options = {});

// The rows of a snapshot, as BuildSnapshot would take them back (its
// partners as they are). Used for the partners, which exist as snapshots
// only.
policy::OrgRows RowsOf(const policy::OrgState& snap);

}  // namespace kestramar::control::testing
