/*
 * Runs an agent inside the server process and connects it to the server's own control handler
 * through in-memory pipes. StartGateway builds the parts in dependency order: the listener and its
 * HTTP server, then the agent that dials into them, then the wakeup and task group, and last the
 * hooks and the two background tasks. From then on a supervisor loop compares the gateway record
 * with the agent's login, while accepted TLS connections are sorted by the server name in their
 * ClientHello. Blocking database work goes to the worker pool, and the core service's blocking
 * hooks wait on coroutines run by the io_context. close() undoes all this once, and also copes
 * with a gateway that was only partly built.
 */
#include "internal/server/gateway.h"

#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "internal/server/health.h"
#include "internal/server/hosts.h"
#include "internal/server/self_signed.h"
#include "internal/tlspeek/peek.h"
#include "platform/base/encoding.h"
#include "platform/base/offload.h"
#include "platform/base/task_group.h"
#include "platform/base/wakeup.h"
#include "platform/http/byte_stream.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "platform/http/tls_client.h"

namespace kestramar::server {

namespace asio = boost::asio;

// ---- the in-memory control connection ----

namespace {

// The agent's end of an in-memory connection, which the listener can close.
class closableEnd final : public http::ByteStream {
 public:
  closableEnd(http::ByteStreamPtr s, std::shared_ptr<memListener::agentEnd> end)
      : s_(std::move(s)), end_(std::move(end)) {
    // From here Close on the listener can find the stream through the shared record, even though
    // s_ itself belongs to this object.
    std::lock_guard lock(end_->mu);
    end_->stream = s_.get();
  }
  ~closableEnd() override {
    // The destructor body runs before s_ is destroyed, so the record is already null when the
    // stream goes. Taking the lock also waits for a Close that is using the stream on another
    // thread.
    std::lock_guard lock(end_->mu);
    end_->stream = nullptr;
  }
  executor_type get_executor() override { return s_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { s_->AsyncReadSome(b, std::move(h)); }
  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override { s_->AsyncWriteSome(b, std::move(h)); }
  void AsyncWaitRead(WaitHandler h) override { s_->AsyncWaitRead(std::move(h)); }
  void AsyncShutdownWrite(WaitHandler h) override { s_->AsyncShutdownWrite(std::move(h)); }
  void KeepBuffers(bool keep) override { s_->KeepBuffers(keep); }
  void Close() override { s_->Close(); }
  std::string RemoteAddress() const override { return s_->RemoteAddress(); }
  std::string LocalAddress() const override { return s_->LocalAddress(); }

 private:
  http::ByteStreamPtr s_;
  std::shared_ptr<memListener::agentEnd> end_;
};

}  // namespace

// Makes a pipe, keeps one end for the caller and hands the other to the accept side: directly if
// an Accept is pending, else through waiting_. Together with Accept this keeps the rule that
// accept_ and waiting_ are not both filled.
http::Task<base::Result<http::ByteStreamPtr>> memListener::dial(base::Context ctx, std::string, std::string) {
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  // Both ends run on the dialler's executor (a strand): the control
  // client's streams and the coroutines reading them must share one, or a
  // completion resumes the client's coroutine beside its own strand.
  auto [pipe_end, theirs] = http::MakePipe(co_await asio::this_coro::executor);
  auto end = std::make_shared<agentEnd>();
  http::ByteStreamPtr mine(new closableEnd(std::move(pipe_end), end));
  std::unique_lock lock(mu_);
  if (closed_) co_return base::Fail(http::kListenerClosed);
  // Records of ends that are already destroyed are dropped on each dial, so ends_ does not grow
  // with every reconnect.
  std::erase_if(ends_, [](const std::weak_ptr<agentEnd>& e) { return e.expired(); });
  ends_.push_back(end);
  if (auto done = std::move(accept_)) {
    // A moved-from std::function has an unspecified value, so it is cleared explicitly; otherwise
    // the next dial could call the same callback again.
    accept_ = nullptr;
    // The callback may call Accept again at once, which takes mu_; that mutex is not recursive, so
    // it has to be released first.
    lock.unlock();
    http::Conn c;
    c.stream = std::move(theirs);
    c.remote_addr = c.local_addr = std::string(Addr());
    done(std::move(c));
  } else {
    waiting_.push_back(std::move(theirs));
  }
  co_return std::move(mine);
}

// Completes at once on the calling thread when a connection is queued or the listener is closed;
// otherwise the callback is kept for the next dial or for Close. There is room for one pending
// callback, so callers must wait for one Accept to complete before starting another.
void memListener::Accept(std::function<void(base::Result<http::Conn>)> done) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    done(base::Fail(http::kListenerClosed));
    return;
  }
  if (waiting_.empty()) {
    accept_ = std::move(done);
    return;
  }
  http::Conn c;
  c.stream = std::move(waiting_.front());
  waiting_.pop_front();
  c.remote_addr = c.local_addr = std::string(Addr());
  lock.unlock();
  done(std::move(c));
}

// Marks the listener closed and takes all its state out under mu_, then does the closing without
// that lock, because callbacks and streams may call back into the listener. A second call returns
// early.
void memListener::Close() {
  std::deque<http::ByteStreamPtr> waiting;
  std::function<void(base::Result<http::Conn>)> accept;
  std::vector<std::weak_ptr<agentEnd>> ends;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    waiting.swap(waiting_);
    accept = std::move(accept_);
    ends.swap(ends_);
  }
  for (auto& s : waiting) closeConn(std::move(s));
  for (auto& weak : ends) {
    auto e = weak.lock();
    if (!e) continue;
    // Holding the record's lock keeps the stream from being destroyed between the null check and
    // the use of its executor.
    std::lock_guard lock(e->mu);
    if (!e->stream) continue;
    // On the stream's executor, where it may still be in use; the end's
    // record tells whether it is still there by then.
    asio::post(e->stream->get_executor(), [e] {
      std::lock_guard lock(e->mu);
      if (e->stream) e->stream->Close();
    });
  }
  if (accept) accept(base::Fail(http::kListenerClosed));
}

namespace {

// The HTTP server owns its listener; the gateway keeps dialling into it.
class sharedListener final : public http::Listener {
 public:
  explicit sharedListener(std::shared_ptr<memListener> l) : l_(std::move(l)) {}
  void Accept(std::function<void(base::Result<http::Conn>)> done) override { l_->Accept(std::move(done)); }
  void Close() override { l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  std::shared_ptr<memListener> l_;
};

// Runs `task` on `ex` and waits for it: for the core service's hooks,
// which block on a worker.
template <class T>
T waitOn(asio::any_io_executor ex, base::Task<T> task) {
  // The calling thread blocks until the coroutine ends, and get() rethrows what it threw. It must
  // not be called from a thread that `ex` needs to make progress, or the wait would not end.
  return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

}  // namespace

// ---- the running gateway ----

builtinGateway::~builtinGateway() { close(); }

// StartGateway calls this on a failed start and the destructor calls it again, hence the once flag
// and the null checks. The tasks are closed before the agent because both of them use it.
void builtinGateway::close() {
  std::call_once(closed_, [this] {
    ctx_.Cancel();
    if (tasks_) tasks_->Close();
    // The agent's control connections end first, so that its control task
    // sees them end rather than wait on them.
    if (ctrl_) ctrl_->Close();
    if (a_) a_->Close();
    if (srv_) srv_->Close();
  });
}

void builtinGateway::kick() {
  if (kick_) kick_->Notify();
}

// One pass of comparing the record with the agent's login. It returns nothing: a failure is logged
// and the supervisor's next round tries again.
base::Task<void> builtinGateway::syncGateway() {
  const base::Context ctx = tasks_->context();
  // The reference captures are valid because the call is awaited in this same coroutine, whose
  // frame holds ctx. The same holds for the enrolment call below.
  auto read = base::Offload(*host_.pool, [&] { return host_.ensure(ctx); });
  base::Result<sqlcgen::SharedGateway> rec = co_await std::move(read);
  if (!rec) {
    // A failure caused by the gateway being stopped is not worth an error line.
    if (!ctx.Done()) host_.log.Error("built-in gateway", {{"err", rec.error()}});
    co_return;
  }
  if (rec->Status == "disabled") {
    host_.log.Debug("built-in gateway disabled: not enrolled", {{"host", rec->Hostname}});
    co_return;
  }
  const localapi::Status st = a_->Status();
  // A login is already under way, so no second token is requested; a later round looks at its
  // outcome.
  if (st.State == "logging_in") co_return;
  const std::string url = host_.public_url();
  if (rec->Status == "active" && st.SharedNode && st.SharedNode->id == rec->ID && st.Server == url) co_return;
  auto enrol = base::Offload(*host_.pool, [&] { return host_.enroll(ctx, rec->ID); });
  base::Result<std::string> token = co_await std::move(enrol);
  if (!token) {
    host_.log.Error("built-in gateway: enrollment", {{"err", token.error()}});
    co_return;
  }
  localapi::LoginRequest req;
  req.Server = url;
  req.NodeToken = std::move(*token);
  auto login = a_->Login(ctx, std::move(req));
  base::Status logged = co_await std::move(login);
  if (!logged) {
    host_.log.Error("built-in gateway: enrollment", {{"err", logged.error()}});
    co_return;
  }
  host_.log.Info("built-in gateway enrolled", {{"name", rec->Name}});
}

base::Task<void> builtinGateway::superviseGateway() {
  const base::Context ctx = tasks_->context();
  while (!ctx.Done()) {
    co_await syncGateway();
    // The tick is one more request to re-check; a kick that came while
    // synchronising is taken at once.
    base::Wakeup* k = kick_.get();
    // The timer is armed after the synchronisation, so the period counts from its end: a pass that
    // takes 5 s starts the next one after about 35 s, unless a kick comes earlier.
    base::Timer tick = host_.clock->After(kGatewaySyncPeriod, [k] { k->Notify(); });
    auto woke = co_await kick_->Wait(ctx);
    if (!woke) co_return;
  }
}

void builtinGateway::route(http::Conn conn, std::function<void(std::optional<http::Conn>)> deliver) {
  // The slot is taken before the coroutine is spawned, so connections that have not yet begun to
  // run count too. With 4096 already being read, the next one is closed and `deliver` is not
  // called for it.
  if (!peeks_.TryAdd(kMaxPeeks)) {
    closeConn(std::move(conn.stream));
    return;
  }
  // Read before the call below, since the order in which arguments are evaluated is not fixed and
  // moving `conn` would leave its stream null.
  auto ex = conn.stream->get_executor();
  asio::co_spawn(ex, routeConn(std::move(conn), std::move(deliver)), asio::detached);
}

base::Task<void> builtinGateway::routeConn(http::Conn conn, std::function<void(std::optional<http::Conn>)> deliver) {
  // Keeps the gateway alive while this detached coroutine is suspended in the peek.
  auto self = shared_from_this();
  auto peek = tlspeek::Peek(std::move(conn.stream), *host_.clock);
  tlspeek::Peeked p = co_await std::move(peek);
  // Released as soon as the peek ends, whatever its outcome, so the limit counts handshakes being
  // read and not connections being served.
  peeks_.Sub();
  if (!p.err) {
    closeConn(std::move(p.conn));
    co_return;
  }
  conn.stream = std::move(p.conn);
  if (ownsName(p.hello.ServerName, currentPublicHost()->host)) {
    deliver(std::move(conn));
    co_return;
  }
  // A false result leaves `conn` untouched, as std::move is only a cast and the agent moves it out
  // only when it takes it. That is why it can still be delivered below.
  if (a_->ServeEntryConn(p.hello.ServerName, std::move(conn))) co_return;
  // Not the entry proxy's: the HTTPS server answers with the self-signed
  // certificate.
  deliver(std::move(conn));
}

// Returns an immutable snapshot that callers may keep while another thread replaces it. Two
// threads that see a new URL together may both parse it; each returns its own result and the last
// store stays.
std::shared_ptr<const builtinGateway::publicHostOf> builtinGateway::currentPublicHost() {
  std::string url = host_.public_url();
  auto known = public_host_.load();
  if (known && known->url == url) return known;
  std::string host = publicHost(url);
  auto now = std::make_shared<const publicHostOf>(publicHostOf{std::move(url), std::move(host)});
  public_host_.store(now);
  return now;
}

// ---- start ----

base::Result<std::shared_ptr<builtinGateway>> StartGateway(const base::Context& run, gatewayHost host,
                                                           GatewayOptions o) {
  // Done before anything is built, so a failure here has nothing to undo.
  auto rec = host.ensure(run);
  if (!rec) return base::Fail(rec.error().Wrap("built-in gateway"));

  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<builtinGateway> g(new builtinGateway);
  g->host_ = host;
  // The gateway's own: the run's end does not stop it, its close does.
  g->ctx_ = run.WithoutCancel().WithCancel();
  g->ctrl_ = std::make_shared<memListener>();
  http::ServerOptions so;
  so.handler = host.control;
  so.read_header_timeout = std::chrono::seconds(10);
  so.pool = host.pool;
  so.base_context = run.WithoutCancel();
  g->srv_ = std::make_unique<http::Server>(*host.io, so);
  g->srv_->Serve(std::make_unique<sharedListener>(g->ctrl_), nullptr);

  base::Logger log = host.log.Component("gateway");
  agent::Config cfg;
  cfg.StateDir = host.data_dir + "/gateway";
  cfg.Netstack = true;
  cfg.EntryEmbedded = true;
  cfg.ControlDial = [ctrl = g->ctrl_](base::Context ctx, std::string network, std::string address) {
    return ctrl->dial(std::move(ctx), std::move(network), std::move(address));
  };
  cfg.RelayCertSHA256 = o.CertSHA256;
  cfg.WireGuardAddr = o.WireGuardAddr;
  cfg.Logf = [log](std::string_view line) { log.Debug(line); };
  cfg.Executor = host.io->get_executor();
  cfg.Pool = host.pool;
  cfg.Clock = host.clock;
  // The stacks' own-address proxy would reach this server's listeners.
  cfg.NoLoopbackProxy = true;
  // Runs after all the defaults are set, so the caller's adjustment can override each of them.
  if (o.Agent) o.Agent(cfg);

  agentFactory make = o.NewAgent ? o.NewAgent : agentBackend();
  auto a = make(std::move(cfg));
  if (!a) {
    g->close();
    return base::Fail(a.error().Wrap("built-in gateway"));
  }
  // Stored before Start, so that close() also reaches an agent whose start failed.
  g->a_ = std::move(*a);
  if (auto st = g->a_->Start(); !st) {
    g->close();
    return base::Fail(st.error().Wrap("built-in gateway"));
  }

  // Must exist before the supervisor is spawned, which uses kick_ without a null check.
  g->kick_ = std::make_unique<base::Wakeup>(host.io->get_executor());
  g->tasks_ = std::make_unique<base::TaskGroup>(asio::make_strand(*host.io), log, g->ctx_);

  gatewayAgent* agent = g->a_.get();
  auto ex = host.io->get_executor();
  core::GatewayPinger pinger = [agent, ex](const base::Context& ctx, const std::string& org,
                                           const std::string& address) -> base::Result<core::GatewayPing> {
    auto ip = netip::Addr::Parse(address);
    if (!ip) return base::Fail(ip.error());
    // Stacks are addressed by a key made from the organisation: "acme" gives "entry:acme". The
    // dialler below uses the same form.
    auto r = waitOn(ex, agent->StackPing(ctx, "entry:" + org, *ip));
    if (!r) return base::Fail(r.error());
    core::GatewayPing p;
    p.Endpoint = r->Endpoint;
    // The relay's name wins, then its number, then nothing: an empty name with relay 3 gives "3",
    // with relay 0 an empty string.
    p.Relay = !r->RelayName.empty() ? r->RelayName : r->Relay != 0 ? std::to_string(r->Relay) : std::string();
    p.Latency = r->Latency;
    return p;
  };
  core::NetworkDialer dialer = [agent, ex, target = host.server_target](
                                   const base::Context& ctx, const std::string& org, const std::string& resource,
                                   std::uint16_t port) -> base::Result<http::ByteStreamPtr> {
    // Three outcomes: the lookup failed, it succeeded without an address (reported as kNoReach),
    // or it gave the address to dial.
    auto where = target(ctx, org, resource, port);
    if (!where) return base::Fail(where.error());
    if (!*where) return base::Fail(std::string(kNoReach));
    return waitOn(ex, agent->StackDial(ctx, "entry:" + org, **where));
  };
  host.install(std::move(pinger), std::move(dialer));
  host.subscribe([weak = std::weak_ptr<builtinGateway>(g)] {
    // The bus keeps its handlers: one that outlives the gateway does nothing.
    if (auto gw = weak.lock()) gw->kick();
  });

  healthDeps hd;
  hd.agent = agent;
  // The captures live in the closure and not in the coroutine's frame, so hd.targets has to
  // outlive each task it returns. The parameters are taken by value and do live in the frame.
  hd.targets = [pool = host.pool, targets = host.targets](base::Context ctx, std::string org)
      -> base::Task<base::Result<std::vector<policy::HealthTarget>>> {
    co_return co_await base::Offload(*pool, [&] { return targets(ctx, org); });
  };
  hd.store = host.store_health;
  hd.clock = host.clock;
  hd.now = host.store_now;
  hd.log = log;
  if (auto tls = http::TlsClientConfig::New("")) hd.tls = std::move(*tls);
  // A negative interval is treated like zero and gets the default, as is a negative timeout.
  const auto period = o.HealthInterval.count() > 0 ? o.HealthInterval : std::chrono::nanoseconds(kHealthPeriod);
  const auto limit = o.HealthTimeout.count() > 0 ? o.HealthTimeout : std::chrono::nanoseconds(kHealthProbeLimit);
  base::IgnoreFailure(g->tasks_->Spawn("gateway supervisor", g->superviseGateway()), "the group was just made");
  base::IgnoreFailure(g->tasks_->Spawn("health checks", checkHealth(g->tasks_->context(), std::move(hd), period, limit)),
                      "the group was just made");
  return g;
}

base::Result<std::string> gatewayCertSHA256(const std::string& public_url, const std::string& data_dir,
                                            const base::Clock& clock) {
  if (!isLocalHost(publicHost(public_url))) return std::string("webpki");
  KM_ASSIGN_OR_RETURN(auto cert, selfSigned(data_dir, clock));
  const std::string der = cert->LeafDer();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

// `current` is taken by value so that the coroutine's frame keeps the getter alive, and `g` keeps
// the gateway alive while its relay serves the request. No gateway and a relay that declines both
// end in the 404.
http::Task<void> ServeRelayPaths(std::shared_ptr<const std::function<std::shared_ptr<builtinGateway>()>> current,
                                 http::ResponseWriter& w, http::Request& r) {
  if (auto g = (*current)()) {
    auto served = g->agent().ServeRelay(w, r);
    if (co_await std::move(served)) co_return;
  }
  http::WriteNotFound(w);
}

}  // namespace

http::Handler serveRelay(std::function<std::shared_ptr<builtinGateway>()> gw) {
  auto current = std::make_shared<const std::function<std::shared_ptr<builtinGateway>()>>(std::move(gw));
  // The getter is asked on each request, so the handler can be registered before the gateway runs
  // and follows whichever one is current.
  return [current](http::ResponseWriter& w, http::Request& r) { return ServeRelayPaths(current, w, r); };
}

}  // namespace kestramar::server
