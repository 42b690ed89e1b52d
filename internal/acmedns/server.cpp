#include "internal/acmedns/server.h"

#include <boost/asio/io_context.hpp>

#include "platform/base/offload.h"
#include "platform/dns/server.h"

namespace kestramar::acmedns {

namespace {

constexpr std::string_view kAcmePrefix = "acme.";

void Refuse(dns::Message& reply) {
  reply.rcode = dns::kRefused;
  reply.aa = false;
  reply.answer.Clear();
  reply.authority.Clear();
  reply.additional.Clear();
}

void FillSoa(dns::Record& r, std::string_view zone, std::string_view host) {
  r.name.assign(zone);
  r.type = dns::kTypeSOA;
  r.klass = dns::kClassIN;
  r.ttl = kTTL;
  r.rdata.target.assign(host);
  r.rdata.mailbox.assign("hostmaster.");
  r.rdata.mailbox.append(host);
  r.rdata.serial = kSoaSerial;
  r.rdata.refresh = kSoaRefresh;
  r.rdata.retry = kSoaRetry;
  r.rdata.expire = kSoaExpire;
  r.rdata.minimum = kSoaMinimum;
}

}  // namespace

Server::Server(boost::asio::io_context& io, base::WorkerPool& pool, const base::Clock& clock, base::Logger log)
    : io_(io), pool_(pool), clock_(clock), log_(std::move(log)) {}

Server::~Server() { IgnoreFailure(Close(), "nothing is left to report a failure to"); }

base::Result<std::string> Server::Listen(std::string_view address) {
  if (dns_) return base::Fail(base::Failure("the challenge zone server is already listening"));
  dns::ServerOptions opts;
  opts.address = std::string(address);
  auto server = std::make_unique<dns::Server>(
      io_, clock_, log_,
      [this](const base::Context& ctx, dns::Message& request, dns::Message& reply) {
        return ServeDNS(ctx, request, reply);
      },
      std::move(opts));
  KM_TRY(server->Start(base::Context::Background()));
  dns_ = std::move(server);
  return dns_->Addr();
}

base::Status Server::Close() {
  if (dns_) {
    dns_->Close();
    dns_.reset();
  }
  return base::Ok();
}

base::Task<bool> Server::ServeDNS(const base::Context& ctx, dns::Message& request, dns::Message& reply) {
  if (request.qr) co_return false;
  co_await answer(ctx, request, reply);
  co_return true;
}

base::Task<void> Server::answer(const base::Context& ctx, const dns::Message& request, dns::Message& reply) {
  dns::StartReply(request, reply);
  reply.rcode = dns::kNoError;
  reply.aa = true;
  reply.ra = false;
  if (request.opcode != dns::kOpQuery || request.question.size() != 1) {
    Refuse(reply);
    co_return;
  }
  const dns::Question& q = request.question[0];
  std::string zone = Zone ? Zone() : std::string();
  // Compared as given first (the comparison ignores case and a final dot):
  // names outside the zone are refused before anything is copied.
  if (zone.empty() || zone == "." || q.klass != dns::kClassIN || !dns::IsSubdomain(q.name, zone)) {
    Refuse(reply);
    co_return;
  }
  dns::LowerInPlace(zone);
  if (!zone.ends_with('.')) zone.push_back('.');
  std::string name = dns::Lower(q.name);
  if (!name.ends_with('.')) name.push_back('.');
  std::string_view host = zone;
  if (host.starts_with(kAcmePrefix)) host.remove_prefix(kAcmePrefix.size());

  if (name == zone) {
    if (q.type == dns::kTypeNS) {
      dns::Record& ns = reply.answer.Add();
      ns.name.assign(zone);
      ns.type = dns::kTypeNS;
      ns.klass = dns::kClassIN;
      ns.ttl = kTTL;
      ns.rdata.target.assign(host);
    } else if (q.type == dns::kTypeSOA) {
      FillSoa(reply.answer.Add(), zone, host);
    } else {
      FillSoa(reply.authority.Add(), zone, host);
    }
    co_return;
  }

  std::pair<std::vector<std::string>, bool> found;
  const std::size_t dot = name.find('.');
  if (dot > 0 && std::string_view(name).substr(dot + 1) == zone && Answers) {
    name.resize(dot);
    // The database read belongs on the worker pool. A pool that is
    // stopping, like a failure of the read, leaves the label unknown.
    auto got = co_await base::Offload(pool_, [&] { return Answers(ctx, name); });
    if (got) found = std::move(*got);
  }
  if (!found.second) {
    reply.rcode = dns::kNXDomain;
    FillSoa(reply.authority.Add(), zone, host);
    co_return;
  }
  if (q.type != dns::kTypeTXT) {
    FillSoa(reply.authority.Add(), zone, host);
    co_return;
  }
  for (const std::string& text : found.first) {
    dns::Record& txt = reply.answer.Add();
    txt.name.assign(q.name);  // the owner as the request wrote it
    txt.type = dns::kTypeTXT;
    txt.klass = dns::kClassIN;
    txt.ttl = kTTL;
    txt.rdata.strings.Add().assign(text);
  }
}

}  // namespace kestramar::acmedns
