#include "platform/acme/dns01_solver.h"

#include <string>
#include <utility>

#include "platform/acme/jose.h"

namespace kestramar::acme {

namespace {

class Dns01Solver final : public Solver {
 public:
  Dns01Solver(Dns01Publisher publish, LogFunc log) : publish_(std::move(publish)), log_(std::move(log)) {}

  base::Status Present(const base::Context& ctx, const ChallengeInfo& challenge) override {
    return publish_(ctx, Name(challenge), Dns01Value(challenge.key_authorization), true);
  }

  void CleanUp(const ChallengeInfo& challenge) override {
    // The CA has decided: a record left behind only waits for its expiry.
    auto st = publish_(base::Context::Background(), Name(challenge), Dns01Value(challenge.key_authorization), false);
    if (!st) {
      Emit(log_, LogLevel::kWarn, "cleaning up DNS-01 challenge failed",
           {{"identifier", challenge.identifier}, {"error", st.error().message()}});
    }
  }

 private:
  // The authorisation of a wildcard names the zone already; a "*." given
  // anyway is not part of the record's name.
  static std::string_view Name(const ChallengeInfo& challenge) {
    std::string_view name = challenge.identifier;
    if (name.starts_with("*.")) name.remove_prefix(2);
    return name;
  }

  Dns01Publisher publish_;
  LogFunc log_;
};

}  // namespace

std::shared_ptr<Solver> NewDns01Solver(Dns01Publisher publish, LogFunc log) {
  return std::make_shared<Dns01Solver>(std::move(publish), std::move(log));
}

}  // namespace kestramar::acme
