#pragma once
// The shapes the sign-in handlers share (handlers_local.cpp,
// handlers_public.cpp, handlers_admin_session.cpp): a public step that
// reads its input, optionally binds the browser and calls the domain with
// the client address and user agent; and a call under the caller's
// principal (any caller, a superadmin too) over serveWith. Bodies are read before the browser is bound, so
// that a bad body sets no cookie.

#include <string>
#include <type_traits>
#include <utility>

#include "internal/api/cookies.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"

namespace kestramar::api {

// The "User-Agent" header; empty when absent.
inline std::string userAgent(const http::Request& r) { return std::string(r.Header().Get("User-Agent")); }

// The input of an operation: a JSON record read with decode, the raw body
// (RawBody) read with readBody, or nothing (NoBody).
struct RawBody {};
struct NoBody {};
template <class In>
using InputOf = std::conditional_t<std::is_same_v<In, RawBody>, std::string, In>;
template <class In>
http::Task<base::Result<InputOf<In>>> readInput(http::Request& r) {
  if constexpr (std::is_same_v<In, RawBody>) {
    co_return co_await readBody(r);
  } else {
    In in;
    if constexpr (!std::is_same_v<In, NoBody>) {
      if (auto st = co_await decode(r, in); !st) co_return base::Fail(std::move(st).error());
    }
    co_return in;
  }
}

// Whether a public step binds the browser.
inline constexpr bool kBindBrowser = true;
inline constexpr bool kNoBrowser = false;

// The answer of a call without a result: 204.
struct NoContentAnswer {
  http::ResponseWriter& w;
  void operator()() const { noContent(w); }
};

template <class In, class Call, class Answer>
http::Task<void> API::publicStep(http::ResponseWriter& w, http::Request& r, bool bind, Call call,
                                 Answer answer) {
  auto in = co_await readInput<In>(r);
  if (!in) {
    fail(w, r, in.error());
    co_return;
  }
  const base::Context ctx = bind ? Browser(w, r) : r.Context();
  const std::string ip = ClientIP(r);
  const std::string ua = userAgent(r);
  auto out = co_await blocking(r, [&] { return call(ctx, *in, ip, ua); });
  answer(out);
}

template <class In, class Call>
http::Task<void> API::bodyStep(http::ResponseWriter& w, http::Request& r, Call call) {
  co_await publicStep<In>(w, r, kBindBrowser, std::move(call),
                          [&](const base::Result<core::LoginStep>& step) { loginStep(w, r, step); });
}

template <class In, class Call, class Answer>
http::Task<void> API::asCaller(http::ResponseWriter& w, http::Request& r, Call call, Answer answer) {
  auto in = co_await readInput<In>(r);
  if (!in) {
    fail(w, r, in.error());
    co_return;
  }
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  co_await serveWith(
      *this, w, r,
      [&] {
        if constexpr (std::is_same_v<In, NoBody>) {
          return call(r.Context(), *p);
        } else {
          return call(r.Context(), *p, *in);
        }
      },
      [&](http::ResponseWriter&, auto&&... v) { answer(v...); });
}

}  // namespace kestramar::api
