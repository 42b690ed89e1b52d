#pragma once
// The shape the handlers share: a blocking Service call (SQLite beneath)
// on the request's worker pool (blocking) under the caller's principal, then the
// converted result written as JSON, or a bare 204 for a call without a
// result, or the failure through fail.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/api/public_answers.h"
#include "internal/api/responses.h"
#include "internal/api/server.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestramar::api {

// Which principals a handler serves: only one of an organisation, or any
// (a superadmin has none).
enum class Caller { kOfOrg, kAny };

// The principal the guard put into the request; without one (a route that
// reached the handler without the guard), or without an organisation where
// one is needed, 401 is answered and null given.
inline const authn::Principal* callerOrAnswer(http::ResponseWriter& w, const http::Request& r,
                                              Caller need = Caller::kOfOrg) {
  const authn::Principal* p = principal(r);
  if (p != nullptr && (need == Caller::kAny || !p->OrgID.empty())) return p;
  writeError(w, 401, "unauthenticated", "authentication required");
  return nullptr;
}

// Decodes the body into `out`; a failure is answered through fail and
// gives false.
template <class T>
http::Task<bool> decodeOrFail(const API& api, http::ResponseWriter& w, http::Request& r, T& out) {
  auto st = co_await decode(r, out);
  if (!st) api.fail(w, r, st.error());
  co_return st.has_value();
}

// Each element through `conv`, in order; always a list. A list moved in
// hands its elements to `conv` as rvalues.
template <class List, class Conv>
auto listJSON(List&& items, Conv conv) {
  using Item =
      std::conditional_t<std::is_lvalue_reference_v<List>, const typename std::decay_t<List>::value_type&,
                         typename std::decay_t<List>::value_type&&>;
  std::vector<std::decay_t<std::invoke_result_t<Conv&, Item>>> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(conv(static_cast<Item>(item)));
  return out;
}

// Appends `items` as a JSON array, each element through `conv` as it is
// written (moved out of a list given as an rvalue), so that no converted
// copy of the whole list is held at once.
template <class List, class Conv>
void appendJSONList(std::string& out, List&& items, Conv conv) {
  out.reserve(out.size() + 2 + items.size() * 256);
  using apigen::AppendJson;  // the records' writers are found next to their types
  out.push_back('[');
  bool first = true;
  for (auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    if constexpr (std::is_lvalue_reference_v<List>) {
      AppendJson(out, conv(std::as_const(item)));
    } else {
      AppendJson(out, conv(std::move(item)));
    }
  }
  out.push_back(']');
}

// Calls `call(principal)` on the pool (a principal of an organisation), or
// `call()` for a handler that resolved its caller itself; a failure is
// answered through fail, a value with `write(w, value)` (the value moved),
// a Status with `write(w)` where `write` takes that, else with 204.
template <class Call, class Write>
http::Task<void> serveWith(const API& api, http::ResponseWriter& w, const http::Request& r, Call call,
                           Write write) {
  const authn::Principal* p = nullptr;
  if constexpr (std::is_invocable_v<Call&, const authn::Principal&>) {
    p = callerOrAnswer(w, r);
    if (p == nullptr) co_return;
  }
  auto v = co_await blocking(r, [&] {
    if constexpr (std::is_invocable_v<Call&, const authn::Principal&>) {
      return call(*p);
    } else {
      return call();
    }
  });
  if (!v) {
    api.fail(w, r, v.error());
    co_return;
  }
  if constexpr (!std::is_void_v<typename decltype(v)::value_type>) {
    write(w, std::move(*v));
  } else if constexpr (std::is_invocable_v<Write&, http::ResponseWriter&>) {
    write(w);
  } else {
    noContent(w);
  }
}

// serveWith answering `status` with `conv` of the value.
template <class Call, class Conv>
http::Task<void> serveCall(const API& api, http::ResponseWriter& w, const http::Request& r, int status,
                           Call call, Conv conv) {
  co_await serveWith(api, w, r, std::move(call), [&](http::ResponseWriter& out, auto&& value) {
    writeJSON(out, status, conv(std::move(value)));
  });
}

// serveWith answering 200 with the list the call gives, each element
// through `conv`.
template <class Call, class Conv>
http::Task<void> serveList(const API& api, http::ResponseWriter& w, const http::Request& r, Call call,
                           Conv conv) {
  co_await serveWith(api, w, r, std::move(call), [&](http::ResponseWriter& out, auto&& list) {
    std::string json;
    appendJSONList(json, std::move(list), conv);
    json.push_back('\n');
    writeJSONLine(out, 200, json);
  });
}

// serveWith for a call without a result: 204.
template <class Call>
http::Task<void> serveNoContent(const API& api, http::ResponseWriter& w, const http::Request& r, Call call) {
  co_await serveWith(api, w, r, std::move(call), [](http::ResponseWriter&, auto&&) {});
}

// Decodes the body into `In` first (400 invalid_json through fail), then
// serveCall with the decoded input as the call's second argument.
template <class In, class Call, class Conv>
http::Task<void> serveBody(const API& api, http::ResponseWriter& w, http::Request& r, int status, Call call,
                           Conv conv) {
  In in;
  if (!co_await decodeOrFail(api, w, r, in)) co_return;
  co_await serveCall(
      api, w, r, status, [&](const authn::Principal& p) { return call(p, in); }, std::move(conv));
}

template <class Read>
http::Task<void> API::servePublic(http::ResponseWriter& w, const http::Request& r, std::string key,
                                  Read read) const {
  // Both taken before the read begins, so that a write made meanwhile
  // leaves what it read unused.
  auto [generation, url] = publicAnswerStamp();
  if (public_answers_) {
    if (auto kept = public_answers_->Find(key, generation, url)) {
      writeRawJSON(w, 200, *kept);
      co_return;
    }
  }
  base::Result<std::string> body = co_await blocking(r, read);
  if (!body) {
    fail(w, r, body.error());
    co_return;
  }
  writeRawJSON(w, 200, *body);
  if (public_answers_) public_answers_->Keep(std::move(key), generation, std::move(url), std::move(*body));
}

}  // namespace kestramar::api
