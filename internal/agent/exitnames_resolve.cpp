// Resolving a mapped exit address: the name it stands for (from the node's
// table or the server), then a real address for that name.

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/dns.h"
#include "internal/controlclient/client.h"

namespace kestramar::agent {

namespace {

// Each round is one question. A chain of four CNAMEs that ends in an address just fits: c0 to c4
// takes five questions. With a fifth CNAME the rounds run out before the last name is asked.
constexpr int kCNAMERounds = 5;
constexpr const char* kNoAddress = "the name has no address";

}  // namespace

base::Task<base::Result<netip::Addr>> Agent::exitResolve(base::Context ctx, netip::Addr addr) {
  co_return co_await exitResolveFor(std::move(ctx), addr, "");
}

base::Task<base::Result<netip::Addr>> Agent::exitResolveFor(base::Context ctx, netip::Addr addr,
                                                           std::string stack) {
  std::shared_ptr<controlclient::Client> c;
  bool shared = false;
  std::shared_ptr<mappedNames> table;
  {
    std::lock_guard lock(mu);
    c = client;
    shared = st.SharedNode.has_value();
    if (!stack.empty()) {
      table = stackNamesLocked(stack);
    } else {
      // The aliasing constructor with an empty owner makes a pointer that counts and deletes
      // nothing, so the member can share a variable with the tables that are owned.
      table = std::shared_ptr<mappedNames>(std::shared_ptr<void>(), &this->mapped);  // lives with the agent
    }
  }
  const bool resolve = shared && !cfg.Resolver;
  const bool want4 = addr.Unmap().Is4();
  // When the server resolves the name too, a table hit would skip ExitLookup and leave addrs
  // empty. Dropping the table keeps it from being read here or filled below.
  if (resolve) table.reset();

  std::string name;
  std::vector<netip::Addr> addrs;
  // A null table, as for a stack key that has no stack, sends every call to the server.
  if (!table || !table->get(addr, clock_->Now(), name)) {
    if (!c) co_return base::Fail("not connected");
    auto got = co_await c->ExitLookup(ctx, addr, stack, resolve);
    if (!got) co_return base::Fail(got.error());
    name = std::move(got->name);
    addrs = std::move(got->addrs);
    // The clock is read again after the await, so the name's lifetime runs from the answer and not
    // from the question.
    if (table) table->add({controlproto::ExitName{addr, name}}, clock_->Now());
  }
  if (cfg.Resolver) {
    auto got = co_await cfg.Resolver(ctx, name);
    if (!got) co_return base::Fail(got.error());
    addrs = std::move(*got);
  } else if (!shared) {
    auto got = co_await exitLookup(ctx, name, want4);
    if (!got) co_return base::Fail(got.error());
    addrs = std::move(*got);
  }
  for (const netip::Addr& a : addrs) {
    // The family of the mapped address wins wherever it stands in the list. The other family is
    // used only when the list has none of it.
    if (a.Is4() == want4) co_return a;
  }
  if (addrs.empty()) co_return base::Fail(kNoAddress);
  co_return addrs.front();
}

base::Task<base::Result<std::vector<netip::Addr>>> Agent::exitLookup(base::Context ctx, std::string name,
                                                                     bool want4) {
  const std::uint16_t order[2] = {want4 ? dns::kTypeA : dns::kTypeAAAA, want4 ? dns::kTypeAAAA : dns::kTypeA};
  for (const std::uint16_t qtype : order) {
    auto got = co_await lookupType(ctx, name, qtype);
    // A failure ends the search as an answer does: after NXDOMAIN for A, AAAA is not asked. Only a
    // success with no addresses moves on to the other type.
    if (!got || !got->empty()) co_return got;
  }
  co_return base::Fail(kNoAddress);
}

base::Task<base::Result<std::vector<netip::Addr>>> Agent::lookupType(base::Context ctx, std::string name,
                                                                     std::uint16_t qtype) {
  if (name.empty() || name.back() != '.') name += '.';
  for (int round = 0; round < kCNAMERounds; ++round) {
    dns::Message q;
    q.rd = true;
    q.question.Add(dns::Question{.name = name, .type = qtype, .klass = dns::kClassIN});
    // Direct mode: the server answers the name itself, not through an exit.
    dns::Message reply;
    if (directQuery) {
      reply = co_await directQuery(ctx, std::move(q));
    } else {
      reply = co_await dns->query(ctx, std::move(q), true);
    }
    if (reply.rcode == dns::kNXDomain) co_return base::Fail(kNoAddress);
    std::vector<netip::Addr> addrs;
    std::string cname;
    for (const dns::Record& rec : reply.answer) {
      const auto& ip = rec.rdata.ip;
      if (rec.type == dns::kTypeA) {
        addrs.push_back(netip::Addr::V4({ip[0], ip[1], ip[2], ip[3]}));
      } else if (rec.type == dns::kTypeAAAA) {
        addrs.push_back(netip::Addr::V6(ip));
      } else if (rec.type == dns::kTypeCNAME) {
        cname = rec.rdata.target;
      }
    }
    // Addresses win over a CNAME in the same reply. A CNAME on its own becomes the next round's
    // question, of the same type.
    if (!addrs.empty() || cname.empty()) co_return addrs;
    name = dns::Fqdn(cname);
  }
  // An empty list and not a failure, so that exitLookup still asks the other type.
  co_return std::vector<netip::Addr>{};
}

}  // namespace kestramar::agent
