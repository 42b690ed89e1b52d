// The relay's start, its route table, the admission rule and its endpoint.

#include "internal/dataplane/relay.h"

#include <filesystem>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/base/logger.h"
#include "platform/base/read_file.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/openssl/owned.h"
#include "platform/relay/server.h"
#include "platform/stun/server.h"

namespace kestramar::dataplane {

namespace {

constexpr std::size_t kAdmitBodyLimit = 4096;
// Bounds refusedLogged, whose keys come from clients and could otherwise grow it without limit.
constexpr std::size_t kRefusalsTracked = 4096;
constexpr auto kAdmitHeaderTimeout = std::chrono::seconds(5);
constexpr auto kRelayHeaderTimeout = std::chrono::seconds(10);

const base::SystemClock& systemClock() {
  // A function-local static lives until the program ends, so the pointer a relay keeps to it
  // outlasts the relay.
  static const base::SystemClock c;
  return c;
}

// The platform servers' records, as lines of the relay's log.
class lineSink final : public base::LogSink {
 public:
  explicit lineSink(LogFunc f) : f_(std::move(f)) {}
  void Write(std::string_view line) override { f_(line); }

 private:
  LogFunc f_;
};

std::string sha256Hex(std::string_view der) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The text form written here is what loadAllowlist parses back. An empty list becomes "[]", which
// loads as an empty set that admits nobody.
std::string keysJSON(const std::vector<controlproto::NodeKey>& keys) {
  boost::json::array a;
  a.reserve(keys.size());
  for (const auto& k : keys) a.emplace_back(k.String());
  return boost::json::serialize(a);
}

struct admission {
  controlproto::NodeKey key;
  std::string source;
};

// One admission request from the start of `body`; what follows the object
// is not read.
std::optional<admission> parseAdmission(std::string_view body) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  // write_some stops at the end of the first complete value without an error, so trailing bytes
  // pass. Input cut short gives no error either; only done() tells it apart.
  if (ec || !p.done()) return std::nullopt;
  const boost::json::value v = p.release();
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  admission a;
  // A missing NodePublic is not malformed: the key keeps its default value and admit looks that up
  // like any other.
  if (const auto* k = o->if_contains("NodePublic")) {
    if (!k->is_string()) return std::nullopt;
    auto key = controlproto::NodeKey::Parse(std::string_view(k->as_string()));
    if (!key) return std::nullopt;
    a.key = *key;
  }
  if (const auto* s = o->if_contains("Source")) {
    if (!s->is_string()) return std::nullopt;
    a.source = std::string(s->as_string());
    // An empty source is accepted, but other text must parse as an IP address, because logRefusal
    // copies it into a log line.
    if (!a.source.empty() && !netip::Addr::Parse(a.source)) return std::nullopt;
  }
  return a;
}

}  // namespace

Relay::Relay(RelayOptions o) : opts(std::move(o)) {
  // With a no-op in place of a missing logger, the rest of the code calls logf without testing it.
  logf = opts.Logf ? opts.Logf : LogFunc([](std::string_view) {});
  clock = opts.Clock ? opts.Clock : &systemClock();
  if (opts.Runtime) {
    runtime = opts.Runtime;
  } else {
    ownRuntime = std::make_unique<http::Runtime>(2, 1);
    runtime = ownRuntime.get();
  }
}

Relay::~Relay() {
  Close();
  // The servers go before the state their handlers read.
  https.reset();
  // Members are destroyed in reverse order of declaration, so without these resets the allowed set
  // and the refusal map would go before the servers whose handler uses them.
  admitSrv.reset();
  stun.reset();
  srv.reset();
}

netip::AddrPort Relay::STUNAddr() const { return stun ? stun->LocalAddr() : netip::AddrPort(); }

void Relay::taskStarted() {
  std::lock_guard lock(wgMu);
  ++wg;
}

void Relay::taskEnded() {
  std::lock_guard lock(wgMu);
  // Notifying with wgMu held keeps Close from returning, and the relay from being destroyed, while
  // notify_all still runs on wgDone.
  if (--wg == 0) wgDone.notify_all();
}

base::Result<std::shared_ptr<Relay>> StartRelay(RelayOptions opts) {
  KM_TRY(makeDirs(opts.Dir));
  std::shared_ptr<Relay> r(new Relay(std::move(opts)));
  // A failed start may leave some servers already running, so they are closed and their tasks
  // awaited before the error is returned.
  if (auto st = r->start(); !st) {
    r->Close();
    return base::Fail(st.error());
  }
  return r;
}

base::Status Relay::start() {
  // Loaded before any server runs, so the first client is judged by the saved list and not refused
  // for want of one.
  loadAllowlist();
  KM_ASSIGN_OR_RETURN(NodePrivate key, loadOrCreateRelayKey(dirFile(kRelayNodeKeyFile)));
  base::Logger log(std::make_shared<lineSink>(logf), base::LogLevel::kInfo);

  // The admission server: every request, whatever its path, is an admission.
  auto admitLn = http::ListenTcp(runtime->io(), "127.0.0.1:0");
  if (!admitLn) return base::Fail(admitLn.error().Wrap("relay admission listen"));
  // Port 0 lets the system pick a free port; Addr() gives the real one, which the relay server
  // needs in order to ask.
  const std::string verifyURL = "http://" + (*admitLn)->Addr() + "/admit";
  http::ServerOptions ao;
  ao.handler = [this](http::ResponseWriter& w, http::Request& req) { return admit(w, req); };
  ao.read_header_timeout = kAdmitHeaderTimeout;
  ao.error_log = logf;
  admitSrv = std::make_unique<http::Server>(runtime->io(), std::move(ao));
  // Counted before Serve, because the completion callback may run on another thread at once and
  // would take the count below zero.
  taskStarted();
  admitSrv->Serve(std::move(*admitLn), [this](base::Status) { taskEnded(); });

  relay::ServerOptions so;
  so.private_key = key.bytes();
  so.verify_url = verifyURL;
  so.clock = clock;
  so.log = log;
  so.executor = runtime->io().get_executor();
  KM_ASSIGN_OR_RETURN(srv, relay::Server::New(std::move(so)));
  KM_TRY(srv->Start(ctx));

  // The captures live in the handler object, not in the coroutine frame, so whoever holds a copy
  // must keep it until its requests have finished. Paths are compared exactly: "/relay/" matches
  // none of them and gets the fallback body with status 200.
  handler = [upgrade = srv->UpgradeHandler(), probe = srv->ProbeHandler(),
             noContent = srv->NoContentHandler()](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
    const std::string& path = req.Path();
    if (path == "/relay") co_return co_await upgrade(w, req);
    if (path == "/relay/probe" || path == "/relay/latency-check") co_return co_await probe(w, req);
    if (path == "/generate_204") co_return co_await noContent(w, req);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    w.Write(kRelayFallbackBody);
  };

  if (!opts.CertSHA256.empty()) {
    certHash = opts.CertSHA256;
  } else {
    KM_ASSIGN_OR_RETURN(auto cert, loadOrCreateCert(opts.Dir, opts.HostName, clock->Now()));
    // The pin is taken here because the certificate is moved into the TLS options below.
    certHash = sha256Hex(cert->LeafDer());
    auto ln = http::ListenTcp(*runtime, opts.RelayAddr);
    if (!ln) return base::Fail(ln.error().Wrap(fmt::format("relay listen {}", opts.RelayAddr)));
    relayAddr = (*ln)->Addr();
    http::TlsServerOptions to;
    to.min_version = "TLSv1.2";
    // Only HTTP/1.1 is offered: HTTP/2 has no Upgrade header, which the "/relay" path relies on.
    to.alpn = {"http/1.1"};
    to.default_certificate = std::move(cert);
    KM_ASSIGN_OR_RETURN(auto tls, http::TlsContext::NewServer(std::move(to)));
    http::ServerOptions ho;
    ho.handler = handler;
    ho.tls = std::move(tls);
    ho.read_header_timeout = kRelayHeaderTimeout;
    ho.error_log = logf;
    https = std::make_unique<http::Server>(runtime->io(), std::move(ho));
    taskStarted();
    https->Serve(std::move(*ln), [this](base::Status) { taskEnded(); });
  }

  stun = std::make_unique<stun::Server>(runtime->io().get_executor(), *clock, log,
                                        stun::ServerOptions{.address = opts.STUNAddr});
  if (auto st = stun->Start(ctx); !st) {
    // Dropped so that the Close which StartRelay runs after this failure does not touch a server
    // that never started.
    stun.reset();
    return base::Fail(st.error().Wrap(fmt::format("stun listen {}", opts.STUNAddr)));
  }
  return base::Ok();
}

void Relay::Close() {
  {
    // The flag lets one caller through; later callers return at once, without waiting for the
    // first. The lock is released before the servers close, since their completion callbacks take
    // wgMu in taskEnded.
    std::lock_guard lock(wgMu);
    if (closed) return;
    closed = true;
  }
  ctx.Cancel();
  if (https) https->Close();
  if (admitSrv) admitSrv->Close();
  if (srv) srv->Close();
  if (stun) stun->Close();
  std::unique_lock lock(wgMu);
  wgDone.wait(lock, [this] { return wg == 0; });
}

std::string Relay::dirFile(std::string_view name) const {
  return (std::filesystem::path(opts.Dir) / std::string(name)).string();
}

void Relay::SetAllowed(const std::vector<controlproto::NodeKey>& keys) {
  // The set is swapped whole, so an admission in progress keeps the set it loaded. This must
  // precede Recheck, whose questions are answered from `allowed`.
  allowed.store(std::make_shared<const NodeKeySet>(keys.begin(), keys.end()));
  saveAllowlist(keys);
  // Clients whose key the new set dropped are closed now, not at the next
  // periodic check.
  if (srv) srv->Recheck();
}

void Relay::saveAllowlist(const std::vector<controlproto::NodeKey>& keys) {
  // writeFileAtomic uses one fixed temporary name per path, so two saves at once would write into
  // the same file.
  std::lock_guard lock(saveMu);
  // A failed save leaves the set in memory in force; the next one writes
  // the whole list again.
  if (auto st = writeFileAtomic(dirFile(kAllowlistFile), keysJSON(keys)); !st)
    logf(fmt::format("relay: saving the admission list: {}", st.error().message()));
}

// All or nothing: each early return leaves `allowed` as it was, so one bad entry among a hundred
// discards the whole list. A JSON null counts as an empty list.
void Relay::loadAllowlist() {
  auto text = base::ReadWholeFile(dirFile(kAllowlistFile));
  if (!text) return;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*text, ec);
  if (ec) return;
  auto set = std::make_shared<NodeKeySet>();
  if (!v.is_null()) {
    const auto* a = v.if_array();
    if (!a) return;
    for (const auto& e : *a) {
      if (!e.is_string()) return;
      auto k = controlproto::NodeKey::Parse(std::string_view(e.as_string()));
      if (!k) return;
      set->insert(*k);
    }
  }
  allowed.store(std::move(set));
}

http::Task<void> Relay::admit(http::ResponseWriter& w, http::Request& r) {
  auto body = co_await r.ReadBody(kAdmitBodyLimit);
  std::optional<admission> a;
  if (body) a = parseAdmission(*body);
  if (!a) {
    http::WriteError(w, 400, "bad request");
    co_return;
  }
  // One snapshot serves the whole decision, even if SetAllowed runs meanwhile. A null set, meaning
  // no usable list yet, refuses everyone.
  const auto set = allowed.load();
  const bool allow = set && set->contains(a->key);
  if (!allow) logRefusal(a->key, a->source);
  w.Header().Set("Content-Type", "application/json");
  // A refusal is a valid answer and also goes out with status 200; only the Allow field differs.
  w.WriteHeader(200);
  w.Write(allow ? "{\"Allow\":true}\n" : "{\"Allow\":false}\n");
}

void Relay::logRefusal(const controlproto::NodeKey& k, std::string_view source) {
  const base::TimePoint now = clock->Now();
  {
    std::lock_guard lock(refusedMu);
    // The stored time is that of the last logged line, not of the last refusal. A client retrying
    // every second is logged at 0 s, stays silent through 59 s and is logged again at 60 s.
    if (auto it = refusedLogged.find(k); it != refusedLogged.end() && now - it->second < kRefusalLogEvery) return;
    if (refusedLogged.size() >= kRefusalsTracked) {
      // Entries this old no longer suppress anything, so erasing them loses nothing. The full scan
      // runs only when the map has reached its limit.
      std::erase_if(refusedLogged, [&](const auto& e) { return now - e.second >= kRefusalLogEvery; });
      // Every tracked key was refused within the minute: a flood of new
      // keys is not logged one by one.
      if (refusedLogged.size() >= kRefusalsTracked) return;
    }
    refusedLogged[k] = now;
  }
  // Logged after refusedMu is released, so a slow log function does not hold up other refusals.
  logf(fmt::format("relay: refused {} from {}", relayShortKey(k), source));
}

}  // namespace kestramar::dataplane
