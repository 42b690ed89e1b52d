// Enrolment: logging in with its key fetch, the register request and the
// wait for a user's approval; logging out; the control client's HTTP side.

#include "internal/agent/login.h"

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/controlclient/client.h"
#include "internal/controlproto/errors.h"
#include "internal/dataplane/keys.h"
#include "internal/localapi/error.h"
#include "platform/base/asio_context.h"
#include "platform/openssl/owned.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace kestramar::agent {

namespace {

// Whether the PEM text holds at least one certificate.
bool HasCertificate(const std::string& pem) {
  // The BIO reads `pem`'s own bytes in place instead of copying them, so the text has to outlive
  // `bio`; the length is passed, so no terminating NUL is needed.
  openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  // This reads up to the first certificate and stops, so one that parses is enough and later
  // blocks are not looked at.
  openssl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in OpenSSL's per-thread error queue; left there, they could be
  // taken for the cause of a later, unrelated TLS failure.
  ERR_clear_error();
  return cert != nullptr;
}

}  // namespace

std::string normalizeServer(std::string_view server) {
  // The blanks are listed by hand because `std::isspace` depends on the locale and is undefined
  // for negative `char` values.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!server.empty() && blank(server.front())) server.remove_prefix(1);
  while (!server.empty() && blank(server.back())) server.remove_suffix(1);
  std::string out(server);
  if (!out.empty() && out.find("://") == std::string::npos) out = "https://" + out;
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

base::Result<std::shared_ptr<controlclient::HTTPClient>> httpClient(const std::string& serverCA, http::DialFunc dial) {
  controlclient::HTTPOptions o;
  o.use_env_proxy = true;
  o.dial = std::move(dial);
  if (!serverCA.empty()) {
    // The client builds its TLS settings on first use; a CA text that holds
    // no certificate is refused here, while the caller can still be told.
    if (!HasCertificate(serverCA)) return base::Fail("server CA: no certificates found");
    o.extra_roots_pem = serverCA;
  }
  return std::make_shared<controlclient::HTTPClient>(std::move(o));
}

base::Result<std::shared_ptr<controlclient::HTTPClient>> Agent::controlHTTP(const std::string& serverCA,
                                                                            http::DialFunc dial) {
  // A configured ControlDial takes over the whole transport: `serverCA` and `dial` are ignored, so
  // a CA text without certificates is not refused on this path.
  if (cfg.ControlDial) {
    controlclient::HTTPOptions o;
    o.dial = cfg.ControlDial;
    o.in_process = true;
    return std::make_shared<controlclient::HTTPClient>(std::move(o));
  }
  return httpClient(serverCA, std::move(dial));
}

// Builds the control client from `st`, so the server, CA and keys must be in place before the
// call, and the caller must hold `mu`. If the HTTP side cannot be made, the present client stays
// as it was. The dial function captures `this`, so it must not run after the agent is gone.
base::Status Agent::newClientLocked() {
  auto http = controlHTTP(st.ServerCA, [this](base::Context ctx, std::string network, std::string address) {
    return dialBypass(std::move(ctx), std::move(network), std::move(address));
  });
  if (!http) return base::Fail(http.error());
  auto c = std::make_shared<controlclient::Client>(cfg.Executor, *clock_);
  c->Server = st.Server;
  c->HTTP = std::move(*http);
  c->Machine = st.Machine;
  c->ServerKey = st.ServerKey;
  c->OS = "linux";
  if (client) {
    client->Close();
    // A client is destroyed only off its executor, which is the agent's:
    // Close and the destructor drop the replaced ones.
    retired_.push_back(std::move(client));
  }
  client = std::move(c);
  return base::Ok();
}

namespace {

localapi::LoginResponse ResponseOf(const controlproto::RegisterResponse& r) {
  return localapi::LoginResponse{.State = r.state,
                                 .AuthURL = r.authUrl,
                                 .VerifyURL = r.verifyUrl,
                                 .UserCode = r.userCode,
                                 .ExpiresAt = r.expiresAt,
                                 .Device = r.device};
}

// The failure a caller of Login gets for a failed exchange with the server.
base::Failure LoginFailure(const base::Failure& f) {
  // A code the server gave, such as "invalid_auth_key", reaches the caller unchanged with its
  // message; a failure that carries no protocol error becomes kFailed.
  if (const controlproto::Error* e = controlproto::AsError(f))
    return localapi::ToFailure(localapi::Error{e->code, e->message});
  return localapi::ToFailure(localapi::Error{std::string(localapi::kFailed), f.message()});
}

bool HasCode(const base::Failure& f, std::string_view code) {
  const controlproto::Error* e = controlproto::AsError(f);
  return e != nullptr && e->code == code;
}

}  // namespace

// Runs in three stages: settle the server and its key, replace the node key and drop the old
// enrolment, then register. An answer of "registered" starts the node here; another state leaves a
// background waitLogin to finish, and the caller gets the details the user needs for approval.
// `mu` is released around the network calls, so what they need is copied out first.
base::Task<LoginResult> Agent::Login(base::Context ctx, localapi::LoginRequest req) {
  base::IgnoreFailure(co_await stop(), "stop never fails");
  std::unique_lock lock(mu);
  // An earlier login may still be waiting for approval; its wait is cancelled before this one
  // changes any state.
  if (loginStop) {
    loginStop->Cancel();
    loginStop.reset();
  }
  std::string server = normalizeServer(req.Server);
  if (server.empty()) server = st.Server;
  if (server.empty()) {
    co_return LoginResult{{}, localapi::Fail(localapi::kBadRequest,
                                             "the server URL is required on the first login (--server)")};
  }
  const std::string ca = req.ServerCA.empty() ? st.ServerCA : req.ServerCA;
  // The stored key is reused only if the request names no server, the CA text is unchanged and a
  // key is there. Naming the same server again still fetches, which lets a caller refresh the key.
  if (!req.Server.empty() || ca != st.ServerCA || st.ServerKey.IsZero()) {
    lock.unlock();
    auto http = controlHTTP(ca, nullptr);
    if (!http) co_return LoginResult{{}, localapi::Fail(localapi::kBadRequest, http.error().message())};
    auto key = co_await controlclient::FetchServerKey(ctx.WithTimeout(kKeyFetchTimeout, *clock_), **http, server);
    if (!key) {
      co_return LoginResult{
          {}, localapi::Fail(localapi::kFailed, fmt::format("reach {}: {}", server, key.error().message()))};
    }
    lock.lock();
    if (server != st.Server) {
      // A new server never sees the machine key of another.
      st.Machine = controlproto::NewMachinePrivate();
      st.Netmap.reset();
      nm.reset();
    }
    st.Server = server;
    st.ServerCA = ca;
    st.ServerKey = *key;
  }
  if (!req.Hostname.empty()) st.Hostname = req.Hostname;
  if (base::Status made = newClientLocked(); !made) {
    co_return LoginResult{{}, localapi::Fail(localapi::kBadRequest, made.error().message())};
  }
  dataplane::NewNodeKeyResult node = dataplane::NewNodeKey();
  // The disco key is derived from the new node key, so the two change together. A failure here
  // returns before `st.NodeKey` is overwritten.
  auto disco = dataplane::DiscoKeyOf(node.privateText);
  if (!disco) co_return LoginResult{{}, localapi::Fail(localapi::kFailed, disco.error().message())};
  st.NodeKey = node.privateText;
  // The old enrolment is dropped and saved before the request goes out, so a refused registration,
  // or a process that ends meanwhile, leaves the node not enrolled instead of holding a device
  // that no longer matches its key.
  st.Device.reset();
  st.SharedNode.reset();
  st.WantRunning = false;
  closeEngineLocked();
  state = "logging_in";
  lastErr.clear();
  controlproto::RegisterRequest rr;
  rr.version = 1;
  rr.nodeKey = node.publicKey;
  rr.discoKey = *disco;
  rr.hostinfo = hostinfoLocked();
  rr.authKey = req.AuthKey;
  rr.nodeToken = req.NodeToken;
  rr.orgSlug = req.OrgSlug;
  rr.stationary = req.Stationary;
  // This copy keeps the client alive across the awaits below, even if another call replaces
  // `client` while the lock is free.
  std::shared_ptr<controlclient::Client> c = client;
  if (base::Status saved = saveLocked(); !saved) logLine(fmt::format("save state: {}", saved.error().message()));
  lock.unlock();

  // The first Register consumes `rr`, so the copy for a possible second attempt has to be made
  // beforehand.
  controlproto::RegisterRequest again = rr;
  auto reply = co_await c->Register(ctx, std::move(rr));
  if (!reply && reply.error().Is(controlclient::kConnectionClosed) && !ctx.Done()) {
    // A change of the host's network closed the control connection while
    // its dial was still running: the registration never left this node,
    // so it goes once more, on a fresh dial.
    logLine("login: the control connection closed before the registration was sent; sending it again");
    reply = co_await c->Register(ctx, std::move(again));
  }

  lock.lock();
  if (!reply) {
    state = "needs_login";
    lastErr = reply.error().message();
    noteChange();
    co_return LoginResult{{}, std::unexpected(LoginFailure(reply.error()))};
  }
  localapi::LoginResponse resp = ResponseOf(*reply);
  if (reply->state == "registered") {
    base::Status started = registeredLocked(*reply);
    co_return LoginResult{std::move(resp), std::move(started)};
  }
  login = std::make_shared<localapi::LoginResponse>(resp);
  auto done = std::make_shared<base::Wakeup>(cfg.Executor);
  loginDone = done;
  // With an expiry ten minutes ahead, the wait gets 600 + 60 = 660 seconds. An expiry more than
  // the grace in the past gives a negative value, handled below.
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(reply->expiresAt + kLoginGrace - clock_->Now());
  base::Context lctx = group_->context().WithCancel().WithTimeout(remaining, *clock_);
  // A manual clock runs a due timer only when it next moves: a deadline
  // already passed ends the login now.
  if (remaining <= std::chrono::nanoseconds::zero()) lctx.Cancel(base::kDeadlineExceeded);
  loginStop = lctx;
  // If the task cannot be spawned, nobody else would signal `done` and WaitLogin callers would
  // hang, so it is signalled here.
  if (!spawn("login wait", waitLogin(lctx, c, done))) done->Notify();
  co_return LoginResult{std::move(resp), base::Ok()};
}

// Shared by Login and waitLogin, both holding `mu`. The old map is cleared because it belongs to
// the previous enrolment, and the enrolment is saved before the start.
base::Status Agent::registeredLocked(const controlproto::RegisterResponse& reply) {
  st.Device = reply.device;
  st.SharedNode = reply.sharedNode;
  st.WantRunning = true;
  st.Netmap.reset();
  nm.reset();
  login.reset();
  state = "stopped";
  KM_TRY(saveLocked());
  return startLocked();
}

base::Task<void> Agent::waitLogin(base::Context ctx, std::shared_ptr<controlclient::Client> c,
                                  std::shared_ptr<base::Wakeup> done) {
  // A wait touches the agent only while it is the current one: a wait that a
  // new Login replaced must leave that login's state alone.
  const auto current = [&] { return loginDone == done; };
  for (;;) {
    if (ctx.Done()) {
      std::lock_guard lock(mu);
      const std::optional<base::Failure> why = ctx.Err();
      // The reason matters as well as `current()`: a new Login cancels this wait long before it
      // replaces `loginDone`, so the wait still counts as current then. Only a passed deadline may
      // change the state, a cancel may not.
      if (current() && why && why->Is(base::kDeadlineExceeded) && state == "logging_in") {
        state = "needs_login";
        lastErr = "the login expired";
        login.reset();
      }
      break;
    }
    auto reply = co_await c->WaitRegistration(ctx);
    if (ctx.Done()) break;
    std::unique_lock lock(mu);
    if (!current()) break;
    if (reply && reply->state == "registered") {
      if (base::Status started = registeredLocked(*reply); !started) lastErr = started.error().message();
      break;
    }
    // An answer that is still pending is no failure, so the next request goes out without a pause.
    if (reply) continue;
    const base::Failure& f = reply.error();
    // These three codes mean that the server has no registration left to approve, so asking again
    // is pointless. Other failures are shown in `lastErr` and retried while the state stays
    // "logging_in".
    if (HasCode(f, controlproto::kRegistrationDenied) || HasCode(f, controlproto::kRegistrationExpired) ||
        HasCode(f, controlproto::kNotRegistered)) {
      state = "needs_login";
      lastErr = f.message();
      login.reset();
      break;
    }
    lastErr = f.message();
    noteChange();
    // The lock must not be held across the pause: a new Login or Logout needs `mu` to cancel this
    // wait.
    lock.unlock();
    base::IgnoreFailure(co_await base::Sleep(ctx, *clock_, kLoginRetry), "the next pass sees the end");
  }
  noteChange();
  done->Notify();
}

// Reports that the wait ended, not how: a denied login also gives Ok, and the outcome is in the
// state and last error. Only a pending login installs a new signal; one registered at once leaves
// the earlier signal in place.
base::Task<base::Status> Agent::WaitLogin(base::Context ctx) {
  std::shared_ptr<base::Wakeup> done;
  {
    std::lock_guard lock(mu);
    done = loginDone;
  }
  base::Status waited = co_await done->Wait(ctx);
  if (!waited) co_return waited;
  done->Notify();  // completed stays completed for the next waiter
  co_return base::Ok();
}

// The local enrolment is cleared even when the server cannot be reached; that failure is kept in
// `told` and returned last, after a failed save. The machine key, server, CA and server key stay
// for the next login.
base::Task<base::Status> Agent::Logout(base::Context ctx) {
  base::IgnoreFailure(co_await stop(), "stop never fails");
  bool enrolled = false;
  std::shared_ptr<controlclient::Client> c;
  {
    std::lock_guard lock(mu);
    if (loginStop) {
      loginStop->Cancel();
      loginStop.reset();
    }
    enrolled = st.enrolled();
    c = client;
  }
  std::optional<base::Failure> told;
  if (enrolled && c) {
    base::Status out = co_await c->Logout(ctx);
    // A server that no longer knows the machine has nothing left to forget, so this answer counts
    // as success.
    if (!out && !HasCode(out.error(), controlproto::kNotRegistered)) told = out.error();
  }
  std::lock_guard lock(mu);
  st.Device.reset();
  st.SharedNode.reset();
  st.NodeKey.clear();
  st.Netmap.reset();
  st.WantRunning = false;
  nm.reset();
  login.reset();
  state = "needs_login";
  lastErr.clear();
  if (trust && caCh) caCh->Notify();
  if (base::Status saved = saveLocked(); !saved) co_return saved;
  if (told) {
    co_return localapi::Fail(localapi::kFailed,
                             "logged out locally; the server could not be told: " + told->message());
  }
  co_return base::Ok();
}

}  // namespace kestramar::agent
