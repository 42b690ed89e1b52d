#pragma once
// The DNS-over-HTTPS client as the answerer's Upstream.

#include <memory>

#include "internal/dnssrv/server.h"
#include "internal/doh/doh.h"

namespace kestramar::dnssrv {

class DohUpstream final : public Upstream {
 public:
  explicit DohUpstream(std::shared_ptr<doh::Client> client) : client_(std::move(client)) {}
  base::Task<base::Result<dns::Message>> Exchange(base::Context ctx, const dns::Message& query,
                                                  const std::vector<std::string>& upstreams) override {
    return client_->Exchange(std::move(ctx), query, upstreams);
  }

 private:
  std::shared_ptr<doh::Client> client_;
};

}  // namespace kestramar::dnssrv
