#include "internal/dataplane/osdns.h"

#include "platform/base/read_file.h"
#include "platform/mesh/service_addresses.h"

namespace kestramar::dataplane {

namespace {
constexpr std::size_t kMaxLine = 64 * 1024;
}

std::vector<netip::Addr> usableNameservers(std::vector<netip::Addr> addrs) {
  static const netip::Addr stub53 = netip::Addr::V4(127, 0, 0, 53);
  static const netip::Addr stub54 = netip::Addr::V4(127, 0, 0, 54);
  std::vector<netip::Addr> out;
  for (const auto& a : addrs) {
    if (a == mesh::kDnsServiceV4 || a == mesh::kDnsServiceV6 || a == stub53 || a == stub54) continue;
    out.push_back(a);
  }
  return out;
}

std::vector<netip::Addr> resolvConfNameservers(std::string_view content) {
  std::vector<netip::Addr> out;
  while (!content.empty()) {
    const auto nl = content.find('\n');
    const std::size_t len = nl == std::string_view::npos ? content.size() : nl;
    if (len > kMaxLine) break;
    std::string_view line = content.substr(0, len);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    auto field = [&line]() -> std::string_view {
      const auto start = line.find_first_not_of(" \t\r\f\v");
      if (start == std::string_view::npos) return {};
      line.remove_prefix(start);
      const auto end = line.find_first_of(" \t\r\f\v");
      std::string_view f = line.substr(0, end);
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
      return f;
    };
    if (field() != "nameserver") continue;
    std::string_view addr = field();
    if (addr.empty()) continue;
    if (const auto pct = addr.find('%'); pct != std::string_view::npos) addr = addr.substr(0, pct);
    if (auto a = netip::Addr::Parse(addr)) out.push_back(*a);
  }
  return usableNameservers(std::move(out));
}

std::shared_ptr<osDNS> osDNS::newOSDNS(std::shared_ptr<mesh::OsDns> os, const std::string& resolvConf) {
  auto o = std::make_shared<osDNS>(std::move(os));
  o->base_ = o->liveBase();
  if (o->base_.empty()) {
    if (auto text = base::ReadWholeFile(resolvConf)) o->base_ = resolvConfNameservers(*text);
  }
  return o;
}

std::vector<netip::Addr> osDNS::liveBase() {
  auto b = os_->BaseConfig();
  if (!b) return {};
  return usableNameservers(b->nameservers);
}

base::Status osDNS::SetDNS(const mesh::OsDnsConfig& config) {
  std::lock_guard lock(mu_);
  if (last_ && *last_ == config) return base::Ok();
  if (!last_ || last_->Empty()) {
    if (auto b = liveBase(); !b.empty()) base_ = std::move(b);
  }
  if (auto st = os_->SetDNS(config); !st) {
    last_.reset();
    return st;
  }
  last_ = config;
  return base::Ok();
}

std::vector<netip::Addr> osDNS::nameservers() {
  auto b = liveBase();
  std::lock_guard lock(mu_);
  if (!b.empty()) base_ = std::move(b);
  return base_;
}

}  // namespace kestramar::dataplane
