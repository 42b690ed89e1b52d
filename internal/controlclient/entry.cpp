// The operations of the entry proxy and the sidecar: sign-in codes and
// sessions, certificate storage, DNS-01 records, certificates, assertions.

#include "internal/controlclient/client.h"
#include "internal/controlproto/json.h"

namespace kestramar::controlclient {

namespace {
template <class T>
Client::Decode into(T& out) {
  return [&out](std::string_view text) { return controlproto::FromJSON(text, out); };
}
}  // namespace

http::Task<base::Result<controlproto::EntrySession>> Client::EntryRedeem(base::Context ctx, std::string code,
                                                                          std::string domain) {
  controlproto::EntryRedeemRequest req{std::move(code), std::move(domain)};
  controlproto::EntrySession out;
  auto st = co_await call(std::move(ctx), "/entry/redeem", controlproto::ToJSON(req), into(out));
  if (!st) co_return base::Fail(st.error());
  co_return out;
}

http::Task<base::Result<controlproto::EntrySession>> Client::EntryCheck(base::Context ctx, std::string token,
                                                                         std::string domain) {
  controlproto::EntryCheckRequest req{std::move(token), std::move(domain)};
  controlproto::EntrySession out;
  auto st = co_await call(std::move(ctx), "/entry/check", controlproto::ToJSON(req), into(out));
  if (!st) co_return base::Fail(st.error());
  co_return out;
}

http::Task<base::Result<controlproto::StorageResponse>> Client::Storage(base::Context ctx, std::string op,
                                                                         std::string key, std::string value,
                                                                         bool recursive) {
  controlproto::StorageRequest req{std::move(op), std::move(key), std::move(value), recursive};
  controlproto::StorageResponse out;
  auto st = co_await call(std::move(ctx), "/entry/storage", controlproto::ToJSON(req), into(out));
  if (!st) co_return base::Fail(st.error());
  co_return out;
}

http::Task<base::Status> Client::ACME(base::Context ctx, std::string name, std::string value, bool present) {
  controlproto::ACMERequest req{std::move(name), std::move(value), present};
  co_return co_await call(std::move(ctx), "/entry/acme", controlproto::ToJSON(req), nullptr);
}

http::Task<base::Result<controlproto::CertResponse>> Client::Cert(base::Context ctx, std::string domain) {
  controlproto::CertRequest req{std::move(domain)};
  controlproto::CertResponse out;
  auto st = co_await call(std::move(ctx), "/cert", controlproto::ToJSON(req), into(out));
  if (!st) co_return base::Fail(st.error());
  co_return out;
}

http::Task<base::Result<controlproto::AssertionResponse>> Client::Assertion(base::Context ctx, std::string peer,
                                                                             std::string domain) {
  controlproto::AssertionRequest req{std::move(peer), std::move(domain)};
  controlproto::AssertionResponse out;
  auto st = co_await call(std::move(ctx), "/assertion", controlproto::ToJSON(req), into(out));
  if (!st) co_return base::Fail(st.error());
  co_return out;
}

}  // namespace kestramar::controlclient
