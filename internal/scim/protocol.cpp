/*
 * Holds the parts of the SCIM protocol that the user and group handlers share: request decoding,
 * filter and paging rules, error answers and resource metadata. A request's scope and body travel
 * in its context, so withScope must run before sc, and bodyThen before decode or decodePatch.
 * Decoding reports problems as failures, which writeUndecoded or fail turn into an error document;
 * a Refusal payload carries its own status and detail through either of them.
 */
#include "internal/scim/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <stdexcept>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/scim/handlers.h"
#include "platform/base/rfc3339.h"
#include "platform/http/handler.h"

namespace kestramar::scim {

namespace json = boost::json;

namespace {

const base::ContextKey<scope> kScopeKey;

// The body as bodyThen read it: its bytes, or why it could not be read.
struct bodyRead {
  // Empty when reading failed, in which case failure holds the reason. An empty body that was read
  // is still a present text.
  std::optional<std::string> text;
  std::string failure;
};
const base::ContextKey<bodyRead> kBodyKey;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A decimal integer with an optional sign, the whole text; nothing for any
// other text or one out of range.
std::optional<std::int64_t> decimal(std::string_view s) {
  // std::from_chars understands a minus but not a plus, so one leading plus is removed here: "+5"
  // gives 5.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first character that does not fit, so the end is compared too; "12x"
  // gives nothing instead of 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// A missing scope means the route was wired without the middleware that sets it. That is a
// programming error, so it throws instead of answering the client. The reference points into the
// request's context.
const scope& sc(const http::Request& r) {
  const scope* s = r.Context().Value(kScopeKey);
  if (s == nullptr) throw std::logic_error("scim: request without scope");
  return *s;
}

base::Context withScope(const base::Context& ctx, scope s) { return ctx.WithValue(kScopeKey, std::move(s)); }

// Cuts the port at the last colon, then strips brackets from both ends: "[h]:80" becomes "[h]" and
// then "h". The last colon is used because a bracketed IPv6 address has colons of its own. A colon
// in first position is not treated as a port separator.
std::string clientIP(std::string_view addr) {
  if (const auto colon = addr.rfind(':'); colon != std::string_view::npos && colon > 0)
    addr = addr.substr(0, colon);
  while (!addr.empty() && (addr.front() == '[' || addr.front() == ']')) addr.remove_prefix(1);
  while (!addr.empty() && (addr.back() == '[' || addr.back() == ']')) addr.remove_suffix(1);
  return std::string(addr);
}

std::string clientIP(const http::Request& r) { return clientIP(r.RemoteAddr()); }

void writeJSON(http::ResponseWriter& w, int status, const json::value& v) {
  w.Header().Set("Content-Type", kMediaType);
  w.WriteHeader(status);
  w.Write(json::serialize(v) + "\n");
}

// The body repeats the status as a string, as SCIM errors require. An empty scim_type leaves the
// member out altogether; the group tests check for its absence.
void writeErr(http::ResponseWriter& w, int status, std::string_view scim_type, std::string_view detail) {
  json::object o;
  o["schemas"] = json::array{json::string(kErrorURN)};
  o["status"] = std::to_string(status);
  o["detail"] = detail;
  if (!scim_type.empty()) o["scimType"] = scim_type;
  writeJSON(w, status, o);
}

base::Failure conflict() { return base::Failure::Of(kConflict); }

// Recognises a constraint violation by the capitalised word in the message, so it depends on that
// text reaching this point unchanged.
bool isUnique(const base::Failure& f) { return f.message().find("UNIQUE") != std::string::npos; }

// The detail is both the failure's message and part of the payload; fail and writeUndecoded answer
// from the payload.
base::Failure refuse(int status, std::string_view scim_type, std::string_view detail) {
  return base::Failure::WithPayload(std::string(detail),
                                    Refusal{status, std::string(scim_type), std::string(detail)});
}

// Tries the specific kinds first. Whatever is left is logged in full, while the client sees only
// "internal error", so internal messages do not leak into answers.
void fail(http::ResponseWriter& w, const base::Logger& log, const base::Failure& f) {
  if (f.Is(kConflict)) return writeErr(w, 409, "uniqueness", "resource already exists");
  if (const Refusal* r = f.As<Refusal>()) return writeErr(w, r->Status, r->ScimType, r->Detail);
  if (const core::Error* e = core::AsError(f)) return writeErr(w, e->Status, "", e->Message);
  log.Error("scim", {{"err", f}});
  writeErr(w, 500, "", "internal error");
}

namespace {
// A body that cannot be read does not end the request here: the reason is stored and the next
// handler still runs, so decode reports it and the route chooses the answer. The context must be
// set before next starts, since decode looks there.
http::Task<void> readBodyThen(const http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  bodyRead b;
  auto body = co_await r.ReadBody(kMaxBody);
  if (body)
    b.text = std::move(*body);
  else
    b.failure = body.error().message();
  r.SetContext(r.Context().WithValue(kBodyKey, std::move(b)));
  co_await next(w, r);
}
}  // namespace

http::Handler bodyThen(http::Handler next) {
  // The coroutine keeps only a reference to the handler, so the lambda's shared pointer has to
  // live until the task finishes. Copies of the lambda share one handler.
  auto n = std::make_shared<const http::Handler>(std::move(next));
  return [n](http::ResponseWriter& w, http::Request& r) { return readBodyThen(*n, w, r); };
}

namespace {
// The path ("emails.0.value") of the first string in `v` longer than
// kMaxText, member names included; nothing when there is none.
std::optional<std::string> overlongText(const json::value& v, const std::string& at) {
  // Joins path steps with dots, without a leading dot at the root.
  const auto below = [&](std::string_view step) { return at.empty() ? std::string(step) : at + "." + std::string(step); };
  if (v.is_string()) {
    // Counts bytes, not characters; a string of exactly kMaxText bytes passes.
    if (v.get_string().size() > kMaxText) return at.empty() ? std::string("value") : at;
  } else if (v.is_array()) {
    const json::array& a = v.get_array();
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto p = overlongText(a[i], below(std::to_string(i)))) return p;
  } else if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      // The overlong name is not echoed; the path ends in "(name)" instead, for example
      // "emails.0.(name)".
      if (kv.key().size() > kMaxText) return below("(name)");
      if (auto p = overlongText(kv.value(), below(kv.key()))) return p;
    }
  }
  return std::nullopt;
}
}  // namespace

// An unread body or bad JSON gives a plain failure, whose answer the caller picks. Only an
// overlong string gives a Refusal, which fixes the answer at 400 and names the path. Parsing with
// an error code keeps bad JSON from throwing.
base::Result<json::value> decode(const http::Request& r) {
  const bodyRead* b = r.Context().Value(kBodyKey);
  if (b == nullptr) return base::Fail("scim: decode: the route reads no body");
  if (!b->text) return base::Fail("scim: decode: " + b->failure);
  boost::system::error_code ec;
  json::value v = json::parse(*b->text, ec);
  if (ec) return base::Fail("scim: decode: " + ec.message());
  if (auto at = overlongText(v, ""))
    return base::Fail(refuse(400, "invalidValue", fmt::format("{} is longer than {} bytes", *at, kMaxText)));
  return v;
}

// The status, type and detail passed in are a fallback, used when the failure carries no Refusal.
void writeUndecoded(http::ResponseWriter& w, const base::Failure& f, int status, std::string_view scim_type,
                    std::string_view detail) {
  if (const Refusal* r = f.As<Refusal>()) return writeErr(w, r->Status, r->ScimType, r->Detail);
  writeErr(w, status, scim_type, detail);
}

// Names match without regard to ASCII case, so "operations" finds "Operations". The first match
// decides, and a null there counts as absent even if another spelling follows. The pointer refers
// into the object and must not outlive it.
const json::value* member(const json::object& o, std::string_view name) {
  for (const auto& kv : o) {
    const std::string_view key = kv.key();
    if (key.size() != name.size()) continue;
    if (!std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
        }))
      continue;
    if (kv.value().is_null()) return nullptr;
    return &kv.value();
  }
  return nullptr;
}

// Absent and null both give an empty string, so a caller cannot tell them from "".
base::Result<std::string> textMember(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return base::Fail(fmt::format("scim: {} must be a string", name));
  return std::string(v->get_string());
}

// Keeps three outcomes apart: absent or null gives an empty optional, a boolean gives its value,
// and any other type, the text "true" included, fails.
base::Result<std::optional<bool>> boolMember(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_bool()) return base::Fail(fmt::format("scim: {} must be a boolean", name));
  return std::optional<bool>(v->get_bool());
}

// Decodes the whole list before returning, so one malformed operation fails the request before a
// caller can apply any. Missing Operations is not a failure but an empty list, which the caller
// has to judge.
base::Result<std::vector<patchOp>> decodePatch(const http::Request& r) {
  KM_ASSIGN_OR_RETURN(json::value body, decode(r));
  if (!body.is_object()) return base::Fail("scim: decode: a PATCH request must be an object");
  std::vector<patchOp> ops;
  const json::value* list = member(body.get_object(), "Operations");
  if (list == nullptr) return ops;
  if (!list->is_array()) return base::Fail("scim: decode: Operations must be an array");
  for (const json::value& item : list->get_array()) {
    if (!item.is_object()) return base::Fail("scim: decode: an operation must be an object");
    const json::object& o = item.get_object();
    patchOp op;
    KM_ASSIGN_OR_RETURN(op.op, textMember(o, "op"));
    KM_ASSIGN_OR_RETURN(op.path, textMember(o, "path"));
    // Copied, because the parsed body ends with this function. A null value is treated like a
    // missing one.
    if (const json::value* v = member(o, "value")) op.value = *v;
    ops.push_back(std::move(op));
  }
  return ops;
}

// Accepts one form, attribute eq "value", with whitespace required around eq. Empty text means no
// filter, which differs from the failure given for bad text. The attribute name is returned as
// written; whether it is supported is left to the caller.
base::Result<std::optional<filter>> parseFilter(std::string_view text) {
  if (text.empty()) return std::optional<filter>();
  const auto bad = [] { return base::Fail(std::string(kFilterDetail)); };
  if (text.size() > kMaxFilter) return bad();
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && isSpace(text[i])) ++i;
  const std::size_t attr_start = i;
  while (i < n && isWord(text[i])) ++i;
  if (i == attr_start) return bad();
  filter f;
  f.attr = std::string(text.substr(attr_start, i - attr_start));
  const std::size_t gap1 = i;
  while (i < n && isSpace(text[i])) ++i;
  // At the end of the text substr gives an empty view, so a filter that stops after the attribute
  // is refused without reading past it.
  if (i == gap1 || text.substr(i, 2) != "eq") return bad();
  i += 2;
  const std::size_t gap2 = i;
  while (i < n && isSpace(text[i])) ++i;
  if (i == gap2 || i >= n || text[i] != '"') return bad();
  ++i;
  bool closed = false;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      closed = true;
      ++i;
      break;
    }
    if (c == '\\') {
      if (i + 1 >= n) return bad();
      // An escaped quote becomes a plain quote; any other pair is kept as both characters.
      // Consuming two at a time matters for a doubled backslash, whose second half must not escape
      // the closing quote.
      if (text[i + 1] == '"')
        f.value += '"';
      else
        f.value.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    f.value += c;
    ++i;
  }
  if (!closed) return bad();
  while (i < n && isSpace(text[i])) ++i;
  // Trailing text is refused, so a compound filter joined with "and" is never half applied.
  if (i != n) return bad();
  return std::optional<filter>(std::move(f));
}

// Unparsable or out-of-range numbers are ignored and the page's initial values stay. A count of 0
// is valid, and 5000 is lowered to 1000.
page paging(const http::Request& r) {
  page p;
  if (auto v = r.QueryValue("startIndex")) {
    if (auto d = decimal(*v); d && *d >= 1) p.startIndex = *d;
  }
  if (auto v = r.QueryValue("count")) {
    if (auto d = decimal(*v); d && *d >= 0) p.count = std::min<std::int64_t>(*d, 1000);
  }
  return p;
}

// Turns the 1-based page into a half-open range: of 3 items, startIndex 2 and count 2 give 1 to 3.
// A start beyond the end gives an empty range, and returning early also keeps a huge startIndex
// out of the addition below.
cut cutPage(std::size_t n, page p) {
  const auto total = static_cast<std::int64_t>(n);
  const std::int64_t first = p.startIndex - 1;
  if (first >= total) return {};
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(std::min(first + p.count, total))};
}

json::object listResponse(std::size_t n, page p, json::array resources) {
  json::object o;
  o["schemas"] = json::array{json::string(kListURN)};
  o["totalResults"] = static_cast<std::int64_t>(n);
  o["startIndex"] = p.startIndex;
  // Must be read before the array is moved away. It counts this page, while totalResults counts
  // the items on all pages.
  o["itemsPerPage"] = static_cast<std::int64_t>(resources.size());
  o["Resources"] = std::move(resources);
  return o;
}

std::optional<std::int64_t> nullInt(std::int64_t v) { return v; }

core::ProvisioningSource source(const scope& s) {
  return {.OrgID = s.org.ID, .IdpID = s.idp.ID, .Issuer = s.idp.Issuer, .Actor = s.actor};
}

void touch(const base::Context& ctx, core::Service& svc, const scope& s) {
  svc.Provisioning().RecordSync(ctx, s.org.ID);
}

json::object scimMeta(std::string_view resource_type, std::int64_t created_ms, std::int64_t updated_ms,
                      std::string location) {
  const auto seconds = [](std::int64_t ms) {
    // Rounds down to a whole second. The remainder of a negative time is negative in C++, so a
    // further second is taken off: -1500 first becomes -1000, then -2000.
    std::int64_t floor = ms - ms % 1000;
    if (ms % 1000 < 0) floor -= 1000;
    return base::FormatRfc3339(base::FromUnixMillis(floor));
  };
  json::object m;
  m["resourceType"] = resource_type;
  m["created"] = seconds(created_ms);
  m["lastModified"] = seconds(updated_ms);
  m["location"] = std::move(location);
  return m;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace kestramar::scim
