#pragma once
// Test fixture for the domain service: the store fixture plus a Service on
// the store's manual clock, an in-memory log, a recorder of published events
// and principals of every kind. Each area of the service adds its builders.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/events/events.h"
#include "internal/store/testing.h"
#include "platform/base/logger.h"

namespace kestramar::core::testing {

using store::testing::Must;

// Every event published on a bus, in order.
class EventRecorder {
 public:
  explicit EventRecorder(events::Bus& bus) {
    bus.Subscribe([this](const events::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  std::vector<events::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // "kind org id" per event, for compact comparisons.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Kind + " " + e.OrgID + " " + e.ID);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<events::Event> events_;
};

class DomainTest : public store::testing::StoreTest {
 protected:
  static constexpr const char* kBootstrapURL = "https://access.example.test";

  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    svc_ = New(store(), base::Logger(log_, base::LogLevel::kDebug), kBootstrapURL);
    Must(svc_->EnsureInstance(ctx_));
  }
  void TearDown() override {
    svc_.reset();
    StoreTest::TearDown();
  }

  // Principals of an organisation; `user` is the acting user's id where the
  // kind has one.
  static authn::Principal OrgPrincipal(const std::string& org, const std::string& role, const std::string& user) {
    authn::Principal p;
    p.Kind = "user";
    p.OrgID = org;
    p.Role = authz::Role(role);
    p.UserID = user;
    p.Name = user;
    p.IP = "192.0.2.10";
    return p;
  }
  static authn::Principal Owner(const std::string& org, const std::string& user = "owner-1") {
    return OrgPrincipal(org, "owner", user);
  }
  static authn::Principal Admin(const std::string& org, const std::string& user = "admin-1") {
    return OrgPrincipal(org, "admin", user);
  }
  static authn::Principal Auditor(const std::string& org, const std::string& user = "auditor-1") {
    return OrgPrincipal(org, "auditor", user);
  }
  static authn::Principal User(const std::string& org, const std::string& user = "user-1") {
    return OrgPrincipal(org, "user", user);
  }
  // A user who manages at least one network.
  static authn::Principal ManagerUser(const std::string& org, const std::string& user = "manager-1") {
    auto p = OrgPrincipal(org, "user", user);
    p.Manager = true;
    return p;
  }
  static authn::Principal Support(const std::string& org, const std::string& access = "support-1") {
    authn::Principal p;
    p.Kind = "support";
    p.OrgID = org;
    p.Role = authz::Role("admin");
    p.SupportAccessID = access;
    p.SuperadminID = "superadmin-1";
    p.Name = "Support";
    p.IP = "192.0.2.11";
    return p;
  }
  static authn::Principal ServiceAccount(const std::string& org, const std::string& role = "admin",
                                         const std::string& id = "sa-1") {
    authn::Principal p;
    p.Kind = "service_account";
    p.OrgID = org;
    p.Role = authz::Role(role);
    p.ServiceAccountID = id;
    p.Name = "robot";
    p.IP = "192.0.2.12";
    return p;
  }
  static authn::Principal Superadmin(const std::string& id = "superadmin-1") {
    authn::Principal p;
    p.Kind = "superadmin";
    p.SuperadminID = id;
    p.Name = "Root";
    p.IP = "192.0.2.13";
    return p;
  }
  // A context carrying the principal, as the REST API hands it to the service.
  base::Context As(const authn::Principal& p) const { return authn::With(ctx_, p); }

  // The domain error of a failed result, or a test failure.
  template <class T>
  static Error ErrorOf(const base::Result<T>& r) {
    if (r) {
      ADD_FAILURE() << "expected a domain error, got success";
      return {};
    }
    if (const Error* e = AsError(r.error())) return *e;
    ADD_FAILURE() << "not a domain error: " << r.error().message();
    return {};
  }

  std::shared_ptr<base::MemoryLogSink> log_ = std::make_shared<base::MemoryLogSink>();
  EventRecorder events_{bus_};
  std::unique_ptr<Service> svc_;
};

}  // namespace kestramar::core::testing
