#pragma once
// DNS filter lists: an organisation's lists (name, download URL, source
// format, refresh interval), their downloads into the stored form of
// internal/dnsfilter, the DNS maintenance task, the subscriptions that say
// whom a list applies to, and every user's personal block and allow rules.
//
// The operations are members of Service (core.h); this header holds the
// inputs, views and constants, and the checks that need no stored rows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::sqlcgen {
struct GetFilterListRow;
struct ListFilterListsRow;
}  // namespace kestramar::sqlcgen

namespace kestramar::core {

inline constexpr std::int64_t kDefaultRefreshIntervalS = 86400;
inline constexpr std::int64_t kMinRefreshIntervalS = 3600;
inline constexpr std::size_t kMaxFilterListName = 100;  // bytes, after trimming
// The time one list's refresh may take, in maintenance and after a save.
inline constexpr std::chrono::seconds kFilterListRefreshLimit{120};
// The body of a download is read up to one byte past the parser's limit, so
// that an oversized list fails with the parser's size message.
inline constexpr std::size_t kFilterListBodyLimit = (64u << 20) + 1;
inline constexpr std::string_view kFilterListUserAgent = "kestramar-server";
inline constexpr std::size_t kMaxStoredErrorBytes = 500;
// The period the server runs the DNS maintenance with.
inline constexpr std::chrono::seconds kDNSMaintenancePeriod{300};

struct FilterListInput {
  std::string Name;
  std::string URL;
  std::string Format;  // "hosts", "domains" or "adblock"
  std::int64_t RefreshIntervalS = 0;  // 0: the default

  // Trims the name and the URL and fills in the default interval; 400
  // invalid_name, invalid_url, invalid_format or invalid_interval, in that
  // order.
  base::Status validate();
};

struct FilterListView {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string Format;
  std::int64_t RefreshIntervalS = 0;
  std::optional<base::TimePoint> LastFetchedAt;  // absent until the first attempt
  std::string LastError;
  std::int64_t Entries = 0;
  base::TimePoint CreatedAt{};

  friend bool operator==(const FilterListView&, const FilterListView&) = default;
};

FilterListView filterListView(const sqlcgen::GetFilterListRow& row);
FilterListView filterListView(const sqlcgen::ListFilterListsRow& row);

// What one download gave: content (empty when the server answered 304 or
// the list held no valid name) with its entry count, and the ETag.
struct FetchedFilterList {
  std::string Content;
  std::int64_t Entries = 0;
  std::string ETag;
};

// An error text as stored in last_error: invalid UTF-8 replaced, then cut
// at a character boundary within 500 bytes.
std::string storedError(std::string_view text);

// The team id and the user id a subscription stores for its scope.
struct subscriptionScope {
  std::optional<std::string> TeamID;
  std::optional<std::string> UserID;
};

struct FilterSubscriptionInput {
  std::string FilterListID;
  std::string Scope;  // "org", "team" or "user"
  std::string TeamID;
  std::string UserID;
};

// Empty strings where a subscription has no team or user.
struct FilterSubscriptionView {
  std::string ID;
  std::string FilterListID;
  std::string FilterListName;
  std::string Scope;
  std::string TeamID;
  std::string TeamName;
  std::string UserID;
  std::string UserEmail;
  base::TimePoint CreatedAt{};

  friend bool operator==(const FilterSubscriptionView&, const FilterSubscriptionView&) = default;
};

struct DNSRuleView {
  std::string ID;
  std::string Pattern;
  std::string Action;  // "block" or "allow"
  base::TimePoint CreatedAt{};

  friend bool operator==(const DNSRuleView&, const DNSRuleView&) = default;
};

}  // namespace kestramar::core
