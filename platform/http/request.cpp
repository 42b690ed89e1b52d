#include "platform/http/request.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "platform/base/encoding.h"

namespace kestramar::http {
namespace {

base::Result<std::string> Unescape(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return base::Fail("invalid URL escape");
      int hi = base::HexDigitValue(raw[i + 1]);
      int lo = base::HexDigitValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return base::Fail("invalid URL escape");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  if (Has(name)) Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Requests and responses mostly carry a handful of fields: room for
  // them at once spares the vector's first regrowths.
  constexpr std::size_t kTypicalFields = 8;
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

void SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query) {
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/' && rest != "*") {
    // Absolute form: skip the scheme and the authority.
    if (auto p = rest.find("://"); p != std::string_view::npos) {
      rest.remove_prefix(p + 3);
      auto slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  } else {
    raw_query.clear();
  }
  if (rest.empty()) rest = "/";
  raw_path.assign(rest);
}

base::Result<std::string> DecodePath(std::string_view raw) { return Unescape(raw, false); }
base::Result<std::string> DecodeQueryComponent(std::string_view raw) { return Unescape(raw, true); }

Request::Request(std::string method, std::string target, Headers headers, std::string body)
    : Request(base::Context::Background(), std::move(method), std::move(target), std::move(headers),
              std::move(body)) {}

Request::Request(base::Context ctx, std::string method, std::string target, Headers headers, std::string body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)),
      body_(std::move(body)), ctx_(std::move(ctx)) {
  SplitTarget(target_, raw_path_, raw_query_);
  auto decoded = DecodePath(raw_path_);
  path_ = decoded ? std::move(*decoded) : raw_path_;
  host_ = std::string(headers_.Get("Host"));
}

Request::~Request() {
  if (budget_ && reserved_ > 0) budget_->Release(reserved_);
}

bool Request::HasBody() const { return body_source_ ? true : !body_.empty(); }

std::optional<std::uint64_t> Request::DeclaredBodyLength() const {
  if (!body_source_) return body_.size() - body_off_;
  return body_source_->Remaining();
}

Task<base::Result<std::size_t>> Request::ReadSomeBody(char* buf, std::size_t size) {
  if (!body_source_) {
    std::size_t n = std::min(size, body_.size() - body_off_);
    std::memcpy(buf, body_.data() + body_off_, n);
    body_off_ += n;
    co_return n;
  }
  if (size == 0 || body_source_->Done()) co_return std::size_t{0};
  co_return co_await body_source_->ReadSome(buf, size);
}

bool Request::ReserveBody(std::size_t n) {
  if (!budget_ || n == 0) return true;
  if (!budget_->TryReserve(n)) return false;
  reserved_ += n;
  return true;
}

std::optional<base::Result<std::string>> Request::ReadBodyNow(std::size_t limit) {
  if (!body_source_) {
    if (body_.size() - body_off_ > limit) return base::Fail(kBodyTooLarge);
    std::string out = body_.substr(body_off_);
    body_off_ = body_.size();
    return out;
  }
  if (body_source_->Done()) return std::string();
  if (std::optional<std::string_view> whole = body_source_->HeldWhole()) {
    if (whole->size() > limit) return base::Fail(kBodyTooLarge);
    if (!ReserveBody(whole->size())) return base::Fail(kBodyBudgetExhausted);
    std::string out(*whole);
    body_source_->TakeHeld();
    return out;
  }
  return std::nullopt;
}

Task<base::Result<std::string>> Request::ReadBody(std::size_t limit) {
  if (auto now = ReadBodyNow(limit)) co_return std::move(*now);
  std::string out;
  std::size_t have = 0;  // bytes of `out` in use
  if (auto left = body_source_->Remaining()) {
    if (*left > limit) co_return base::Fail(kBodyTooLarge);
    if (!ReserveBody(static_cast<std::size_t>(*left))) co_return base::Fail(kBodyBudgetExhausted);
    out.resize(static_cast<std::size_t>(*left));
    while (have < out.size()) {
      auto n = co_await body_source_->ReadSome(out.data() + have, out.size() - have);
      if (!n) co_return base::Fail(n.error());
      if (*n == 0) break;
      have += *n;
    }
    out.resize(have);
    co_return out;
  }
  // Unknown length: grow in steps, each taken from the budget first. The
  // steps start small and double, so that a short body (most are) costs
  // no 64 KiB buffer filled and freed.
  constexpr std::size_t kFirstStep = 4 * 1024;
  constexpr std::size_t kStep = 64 * 1024;
  for (;;) {
    if (have == out.size()) {
      if (out.size() >= limit + 1) co_return base::Fail(kBodyTooLarge);
      const std::size_t step = std::clamp(out.size(), kFirstStep, kStep);
      std::size_t grow = std::min(step, limit + 1 - out.size());
      if (!ReserveBody(grow)) co_return base::Fail(kBodyBudgetExhausted);
      // The new room is read into before any of it is used, so it is not
      // filled first (for a short body that was most of the read's cost).
      // The size is the one asked for, not the operation's second argument:
      // this standard library may pass the larger capacity it allocated.
      const std::size_t size = out.size() + grow;
      out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    }
    auto n = co_await body_source_->ReadSome(out.data() + have, out.size() - have);
    if (!n) co_return base::Fail(n.error());
    if (*n == 0) break;
    have += *n;
    if (have > limit) co_return base::Fail(kBodyTooLarge);
  }
  out.resize(have);
  co_return out;
}

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view q = raw_query_;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = DecodeQueryComponent(pair.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = DecodeQueryComponent(pair.substr(eq + 1));
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v.assign(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::string(value));
}

}  // namespace kestramar::http
