#include "internal/acmedns/server.h"

#include <boost/asio/io_context.hpp>
#include <exception>
#include <vector>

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

// Sets `out` to `name` as the zone's records carry it: ASCII lower case and
// one final dot. Records are reused from reply to reply, so this writes into
// storage already there.
void AssignFqdn(std::string& out, std::string_view name) {
  out.assign(name);
  dns::LowerInPlace(out);
  if (!out.ends_with('.')) out.push_back('.');
}

// The host that `zone` (as AssignFqdn writes it) belongs to: the zone less
// "acme.".
std::string_view HostOf(std::string_view zone) {
  if (zone.starts_with(kAcmePrefix)) zone.remove_prefix(kAcmePrefix.size());
  return zone;
}

void FillSoa(dns::Record& r, std::string_view zone) {
  AssignFqdn(r.name, zone);
  const std::string_view host = HostOf(r.name);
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

// The rest of answer once the label's texts are read.
void AnswerLabel(const dns::Message& request, std::string_view zone, const LabelAnswer& found,
                 dns::Message& reply) {
  if (!found.second) {
    reply.rcode = dns::kNXDomain;
    FillSoa(reply.authority.Add(), zone);
    return;
  }
  const dns::Question& q = request.question[0];
  if (q.type != dns::kTypeTXT) {
    FillSoa(reply.authority.Add(), zone);
    return;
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

}  // namespace

Server::Server(boost::asio::io_context& io, base::WorkerPool& pool, const base::Clock& clock, base::Logger log)
    : io_(io), pool_(pool), clock_(clock), log_(std::move(log)) {}

Server::~Server() { Close(); }

// The DNS server owns the sockets and the tasks (its task groups), so this
// server keeps no group of its own: it hands `ctx` on and closes the DNS
// server in Close.
base::Status Server::Start(base::Context ctx) {
  if (dns_) return base::Fail(base::Failure("the challenge zone server is already listening"));
  dns::ServerOptions opts;
  opts.address = Address;
  dns::Handlers handlers{
      .now = [this](const base::Context&, dns::Message& request,
                    dns::Message& reply) { return serveAtOnce(request, reply); },
      .later = [this](const base::Context& ctx, dns::Message& request,
                      dns::Message& reply) { return ServeDNS(ctx, request, reply); },
      .batch = [this](const base::Context& ctx, std::span<dns::BatchItem> items,
                      const dns::SendAhead& send_ahead) { return serveBatch(ctx, items, send_ahead); },
  };
  auto server = std::make_unique<dns::Server>(io_, clock_, log_, std::move(handlers), std::move(opts));
  KM_TRY(server->Start(std::move(ctx)));
  dns_ = std::move(server);
  return base::Ok();
}

std::string Server::Addr() const { return dns_ ? dns_->Addr() : std::string(); }

void Server::Close() {
  if (dns_) {
    dns_->Close();
    dns_.reset();
  }
}

base::Task<bool> Server::ServeDNS(const base::Context& ctx, dns::Message& request, dns::Message& reply) {
  if (request.qr) co_return false;
  // As answer, without a coroutine of its own for what needs no read.
  std::shared_ptr<const std::string> zone;
  std::string label;
  if (!answerAtOnce(request, reply, zone, label)) co_await answerLabel(ctx, request, std::move(zone), label, reply);
  co_return true;
}

dns::Immediate Server::serveAtOnce(const dns::Message& request, dns::Message& reply) {
  if (request.qr) return dns::Immediate::kNoReply;
  std::shared_ptr<const std::string> zone;
  std::string label;
  return answerAtOnce(request, reply, zone, label) ? dns::Immediate::kReply : dns::Immediate::kLater;
}

base::Task<void> Server::answer(const base::Context& ctx, const dns::Message& request, dns::Message& reply) {
  std::shared_ptr<const std::string> zone;
  std::string label;
  if (!answerAtOnce(request, reply, zone, label)) co_await answerLabel(ctx, request, std::move(zone), label, reply);
}

bool Server::answerAtOnce(const dns::Message& request, dns::Message& reply, std::shared_ptr<const std::string>& zone_held,
                          std::string& label) {
  dns::StartReply(request, reply);
  reply.rcode = dns::kNoError;
  reply.aa = true;
  reply.ra = false;
  if (request.opcode != dns::kOpQuery || request.question.size() != 1) {
    Refuse(reply);
    return true;
  }
  const dns::Question& q = request.question[0];
  // The zone is shared with the settings it came from and every name is
  // compared where it stands (the comparisons ignore case and a final dot),
  // so a request copies nothing until it writes its records.
  if (Zone) zone_held = Zone();
  const std::string_view zone = zone_held ? std::string_view(*zone_held) : std::string_view();
  if (zone.empty() || zone == "." || q.klass != dns::kClassIN || !dns::IsSubdomain(q.name, zone)) {
    Refuse(reply);
    return true;
  }

  if (dns::EqualNames(q.name, zone)) {
    if (q.type == dns::kTypeNS) {
      dns::Record& ns = reply.answer.Add();
      AssignFqdn(ns.name, zone);
      ns.type = dns::kTypeNS;
      ns.klass = dns::kClassIN;
      ns.ttl = kTTL;
      ns.rdata.target.assign(HostOf(ns.name));
    } else if (q.type == dns::kTypeSOA) {
      FillSoa(reply.answer.Add(), zone);
    } else {
      FillSoa(reply.authority.Add(), zone);
    }
    return true;
  }

  const std::string_view name = q.name;
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || !dns::EqualNames(name.substr(dot + 1), zone) || !Answers) {
    reply.rcode = dns::kNXDomain;
    FillSoa(reply.authority.Add(), zone);
    return true;
  }
  label = dns::Lower(name.substr(0, dot));
  return false;
}

base::Task<void> Server::answerLabel(const base::Context& ctx, const dns::Message& request,
                                     std::shared_ptr<const std::string> zone, const std::string& label,
                                     dns::Message& reply) {
  // The database read belongs on the worker pool. A pool that is stopping,
  // like a failure of the read, leaves the label unknown.
  AnswerLabel(request, *zone, co_await reads_.Read(pool_, ctx, Answers, AnswersTogether, label), reply);
}

base::Task<void> Server::serveBatch(const base::Context& ctx, std::span<dns::BatchItem> items,
                                    const dns::SendAhead& send_ahead) {
  // The labels the batch's queries ask; the others are answered already.
  struct Ask {
    std::shared_ptr<const std::string> zone;
    std::string label;
    bool read = false;  // the query waits for `found`
    bool done = false;  // its reply is made (or it gets none)
    LabelAnswer found;
    std::exception_ptr thrown;  // what the answers function threw instead
  };
  std::vector<Ask> asks(items.size());
  std::size_t reads = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    dns::BatchItem& item = items[i];
    item.send = !item.query->qr;
    if (!item.send) continue;
    asks[i].read = !answerAtOnce(*item.query, *item.reply, asks[i].zone, asks[i].label);
    if (asks[i].read) ++reads;
  }
  if (reads == 0) co_return;
  // The reply of query i once its label is read.
  auto finish = [&](std::size_t i) {
    Ask& ask = asks[i];
    ask.done = true;
    if (!ask.thrown) {
      AnswerLabel(*items[i].query, *ask.zone, ask.found, *items[i].reply);
      return;
    }
    // As the transport does for a handler that throws: logged, no reply.
    items[i].send = false;
    try {
      std::rethrow_exception(ask.thrown);
    } catch (const std::exception& e) {
      log_.Error("dns handler threw", {{"error", e.what()}});
    } catch (...) {
      log_.Error("dns handler threw", {{"error", "an exception of unknown type"}});
    }
  };
  // The worker that reads the labels also makes the replies and sends them,
  // so that they do not wait for this coroutine to be resumed on its loop
  // (one more thread switch, on a busy core one more wait for its turn).
  const base::Status ran = co_await base::Offload(pool_, [&] {
    if (AnswersTogether) {
      std::vector<std::string_view> labels;
      labels.reserve(reads);
      for (const Ask& ask : asks) {
        if (ask.read) labels.push_back(ask.label);
      }
      std::vector<LabelAnswer> found(reads);
      std::exception_ptr thrown;
      try {
        AnswersTogether(ctx, labels, found);
      } catch (...) {
        thrown = std::current_exception();
      }
      std::size_t next = 0;
      for (Ask& ask : asks) {
        if (!ask.read) continue;
        ask.thrown = thrown;
        ask.found = std::move(found[next++]);
      }
    } else {
      for (Ask& ask : asks) {
        if (!ask.read) continue;
        try {
          ask.found = Answers(ctx, ask.label);
        } catch (...) {
          ask.thrown = std::current_exception();
        }
      }
    }
    for (std::size_t i = 0; i < asks.size(); ++i) {
      if (asks[i].read) finish(i);
    }
    send_ahead();
  });
  // A pool that is stopping, like a failure of a read, leaves the labels
  // unknown.
  if (!ran) log_.Warn("dns reads not run; labels answered as unknown", {{"reads", reads}, {"error", ran.error()}});
  for (std::size_t i = 0; i < asks.size(); ++i) {
    if (asks[i].read && !asks[i].done) finish(i);
  }
}

}  // namespace kestramar::acmedns
