/*
 * Tests the checking, saving, downloading and scheduled refresh of DNS filter lists against a real
 * HTTP server on loopback. A test scripts an answer for a path, causes a download through a save,
 * a direct refresh or a maintenance pass, and then reads the stored row, the events, the audit
 * records and the requests the server saw. Saves download in the background, so the fixture waits
 * on a hook that fires when a refresh ends. Two clocks are moved by hand: now_ms_ for stored times
 * and limit_clock_ for the timer of the maintenance loop.
 */
#include "internal/core/dns.h"
#include "internal/core/filter_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/core/entry_testing.h"
#include "internal/netguard/netguard.h"
#include "platform/http/byte_stream.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/unicode/utf8.h"

namespace kestramar::core::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A list server on 127.0.0.1: each path answers as scripted (a status, a
// body and an ETag that a matching If-None-Match turns into 304, or raw
// bytes written on the bare connection), and every request is recorded.
class ListServer {
 public:
  // A non-empty raw replaces the other three fields. With an empty etag no ETag header is sent and
  // If-None-Match is ignored.
  struct Answer {
    int status = 200;
    std::string body;
    std::string etag;
    std::string raw;
  };
  struct Seen {
    std::string path, if_none_match, user_agent;
  };

  // Port 0 lets the system choose a free port. The address is read from the listener before the
  // listener is moved into Serve, since URL() needs it afterwards.
  ListServer() {
    http::ServerOptions so;
    so.handler = [this](http::ResponseWriter& w, http::Request& r) { return Serve(w, r); };
    server_ = std::make_unique<http::Server>(rt_.io(), so);
    auto ln = http::ListenTcp(rt_, "127.0.0.1:0");
    EXPECT_TRUE(ln);
    addr_ = (*ln)->Addr();
    server_->Serve(std::move(*ln), nullptr);
  }
  ~ListServer() { server_->Close(); }

  std::string URL(std::string_view path) const { return "http://" + addr_ + std::string(path); }
  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  // Returns a copy made under the lock, so a test can inspect it while the handler goes on
  // recording requests.
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Records the request before choosing an answer, so a path without a script, which gets 404, is
  // counted too. The count therefore shows that a request arrived, not that its answer was read.
  http::Task<void> Serve(http::ResponseWriter& w, http::Request& r) {
    Answer a{.status = 404};
    const std::string inm(r.Header().Get("If-None-Match"));
    {
      // The answer is copied out and the lock released at the end of this block, so the mutex is
      // not held across the co_await below.
      std::lock_guard lock(mu_);
      seen_.push_back({r.Path(), inm, std::string(r.Header().Get("User-Agent"))});
      if (auto it = answers_.find(r.Path()); it != answers_.end()) a = it->second;
    }
    // Hijack hands over the bare connection, so the test can send a status line with bytes of its
    // own choice. as_tuple turns a write error into a result, so a client that hangs up early does
    // not throw into the handler.
    if (!a.raw.empty()) {
      auto h = w.Hijack();
      if (!h) co_return;
      co_await asio::async_write(*h->stream, asio::buffer(a.raw), asio::as_tuple(asio::use_awaitable));
      h->stream->Close();
      co_return;
    }
    if (!a.etag.empty()) {
      // The comparison is exact and includes the quotes: a script with "\"v1\"" gives 304 only
      // when the client sends back those same four characters.
      if (inm == a.etag) {
        w.WriteHeader(304);
        co_return;
      }
      w.Header().Set("ETag", a.etag);
    }
    w.WriteHeader(a.status);
    w.Write(a.body);
  }

  // Declared before server_, so it is built first and destroyed after the server that runs on its
  // io context.
  http::Runtime rt_{1, 1};
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

class FilterListTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this check keeps the
    // lines below from using a service that was not built.
    if (HasFatalFailure()) return;
    netguard::ClientOptions o;
    // Admits loopback addresses only, which the list server needs;
    // TheServersClientRefusesPrivateAddresses shows the refusal without this client.
    o.address_check_for_tests = [](const netip::Addr& a) { return a.IsLoopback(); };
    svc_->DNS().FilterListHTTP = std::make_shared<netguard::Client>(90s, o);
    svc_->DNS().SetFilterListRefreshHookForTest([this] {
      // WaitUntil tests its condition with this mutex held. Taking it before notifying means a
      // refresh cannot end unnoticed between that test and the start of the wait.
      std::lock_guard lk(refreshed_mu_);
      refreshed_cv_.notify_all();
    });
    admin_ = Admin(org_);
  }
  void TearDown() override {
    if (svc_) svc_->Close();  // background refreshes end before the server goes
    lists_.reset();
    EntryTest::TearDown();
  }

  // Waits until `done` holds, looking again each time a background
  // refresh ends; the bound is only a time-out.
  template <class F>
  void WaitUntil(F done, const char* what) {
    // The condition is tested once before any waiting, so a refresh that has already ended is not
    // missed. On a time-out ASSERT_TRUE leaves only this function: the test is marked failed, but
    // its caller runs on.
    std::unique_lock lk(refreshed_mu_);
    ASSERT_TRUE(refreshed_cv_.wait_for(lk, 30s, done)) << "timed out waiting for " << what;
  }
  std::mutex refreshed_mu_;
  std::condition_variable refreshed_cv_;
  // The column is spliced into the SQL, so it may be an expression such as hex(content). A NULL
  // comes back as the text "NULL", and the row must exist because element 0 is taken unchecked.
  std::string Row(const std::string& id, const std::string& column) {
    return db::testing::Rows(db_->Writer(),
                             "SELECT coalesce(CAST(" + column + " AS TEXT), 'NULL') FROM filter_lists WHERE id = ?1",
                             {id})[0];
  }
  // A list created through SaveFilterList whose first download has ended.
  std::string Created(const std::string& name, const std::string& path, const std::string& format = "domains") {
    // An empty id means create. The wait is for last_fetched_at, which marks an attempt and not a
    // success, so a failed first download ends it as well.
    const auto v = Must(svc_->DNS().SaveFilterList(ctx_, admin_, "", {.Name = name, .URL = lists_->URL(path), .Format = format}));
    WaitUntil([&] { return Row(v.ID, "last_fetched_at") != "NULL"; }, "the first download");
    return v.ID;
  }
  // A download that fails is not an error of the call: Must passes, and the reason is in LastError
  // of the returned view.
  FilterListView Now(const std::string& id) { return Must(svc_->DNS().RefreshFilterListNow(ctx_, admin_, id)); }
  std::vector<std::string> DNSEvents() {
    std::vector<std::string> out;
    for (const auto& e : events_.OfKind(events::kOrgDNS)) out.push_back(e.ID);
    return out;
  }

  // Held by pointer so that TearDown can destroy the server at a chosen moment, after the service
  // has closed.
  std::unique_ptr<ListServer> lists_ = std::make_unique<ListServer>();
  authn::Principal admin_;
};

TEST_F(FilterListTest, Validation) {
  // The cases sit on the limits: a name of 101 bytes is one over, 3599 seconds is one under the
  // minimum of 3600, and -1 is refused, while an interval left at 0 takes the default. The URL
  // scheme may be in capitals, but "Hosts" is not accepted for "hosts".
  struct Case {
    FilterListInput in;
    std::string code;  // "" when valid
  } cases[] = {
      {{.Name = " Ads ", .URL = " HTTPS://lists.example/a ", .Format = "hosts"}, ""},
      {{.Name = "", .URL = "https://l.example/a", .Format = "hosts"}, "invalid_name"},
      {{.Name = std::string(101, 'n'), .URL = "https://l.example/a", .Format = "hosts"}, "invalid_name"},
      {{.Name = "a", .URL = "ftp://l.example/a", .Format = "hosts"}, "invalid_url"},
      {{.Name = "a", .URL = "https://user@l.example/a", .Format = "hosts"}, "invalid_url"},
      {{.Name = "a", .URL = "https:///a", .Format = "hosts"}, "invalid_url"},
      {{.Name = "a", .URL = "not a url", .Format = "hosts"}, "invalid_url"},
      {{.Name = "a", .URL = "http://l.example/a", .Format = "Hosts"}, "invalid_format"},
      {{.Name = "a", .URL = "http://l.example/a", .Format = "adblock", .RefreshIntervalS = 3599}, "invalid_interval"},
      {{.Name = "a", .URL = "http://l.example/a", .Format = "adblock", .RefreshIntervalS = -1}, "invalid_interval"},
      {{.Name = "a", .URL = "http://l.example/a", .Format = "adblock", .RefreshIntervalS = 3600}, ""},
  };
  // Taken by non-const reference because validate() trims and fills in the input in place.
  for (Case& c : cases) {
    const Status st = c.in.validate();
    EXPECT_EQ(st ? std::string() : ErrorOf(st).Code, c.code) << c.in.Name << " " << c.in.URL;
  }
  FilterListInput defaulted{.Name = " Ads ", .URL = " https://l.example/a ", .Format = "domains"};
  ASSERT_TRUE(defaulted.validate());
  EXPECT_EQ(defaulted.Name, "Ads");
  EXPECT_EQ(defaulted.URL, "https://l.example/a");
  EXPECT_EQ(defaulted.RefreshIntervalS, 86400);
  EXPECT_EQ(ErrorOf(FilterListInput{.Name = "a", .URL = "ftp://x/a", .Format = "hosts"}.validate()).Field, "url");
}

TEST_F(FilterListTest, CreateUpdateDelete) {
  lists_->Set("/a", {.body = "ads.test\n", .etag = "\"v1\""});
  lists_->Set("/b", {.body = "other.test\n"});
  const std::string id = Created("Ads", "/a");
  EXPECT_EQ(Row(id, "refresh_interval_s"), "86400");
  EXPECT_EQ(Row(id, "entries"), "1");
  EXPECT_EQ(Row(id, "etag"), "\"v1\"");
  EXPECT_THAT(lists_->Requests(), ElementsAre(::testing::Field(&ListServer::Seen::user_agent, "kestramar-server")));
  // The name alone decides: another URL and another format do not help. The refused save must not
  // download either, which the request count further down would show.
  EXPECT_EQ(ErrorOf(svc_->DNS().SaveFilterList(ctx_, admin_, "", {.Name = "Ads", .URL = lists_->URL("/b"), .Format = "hosts"}))
                .Code,
            "name_taken");

  // Neither the name nor the interval downloads again; the URL does.
  Must(svc_->DNS().SaveFilterList(ctx_, admin_, id,
                            {.Name = "Renamed", .URL = lists_->URL("/a"), .Format = "domains", .RefreshIntervalS = 7200}));
  Must(svc_->DNS().SaveFilterList(ctx_, admin_, id, {.Name = "Renamed", .URL = lists_->URL("/b"), .Format = "domains"}));
  // Both bodies hold one name, so entries is "1" before and after; the second request is what
  // tells that the new download has begun.
  WaitUntil([&] { return Row(id, "entries") == "1" && lists_->Requests().size() >= 2; }, "the new URL's download");
  // Closing ends the background refreshes, so the count read next is final: one request for the
  // create and one for the changed URL, none for the rename.
  svc_->Close();
  const auto seen = lists_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/b");

  EXPECT_EQ(ErrorOf(svc_->DNS().SaveFilterList(ctx_, admin_, "missing", {.Name = "x", .URL = lists_->URL("/b"), .Format = "hosts"})),
            (Error{404, "not_found", "filter list not found", ""}));
  events_.Clear();
  Must(svc_->DNS().DeleteFilterList(ctx_, admin_, id));
  EXPECT_EQ(DNSEvents(), std::vector<std::string>{id});
  EXPECT_EQ(ErrorOf(svc_->DNS().DeleteFilterList(ctx_, admin_, id)).Code, "not_found");
  EXPECT_EQ(ErrorOf(svc_->DNS().RefreshFilterListNow(ctx_, admin_, id)).Code, "not_found");
  std::vector<AuditRecord> audits;
  // ElementsAre below asks for exactly four records, so the save refused for its name, the save of
  // a missing list and the second delete must leave none.
  for (auto& r : AuditRecords(org_)) {
    if (r.action.starts_with("filter_list.")) audits.push_back(r);
  }
  EXPECT_THAT(audits,
              ElementsAre(AuditIs({.action = "filter_list.create", .target_type = "filter_list", .target_id = id,
                                   .details = R"({"name":"Ads","url":")" + lists_->URL("/a") +
                                              R"(","format":"domains","refresh_interval_s":86400})"}),
                          AuditIs({.action = "filter_list.update", .details = R"({"name":"Renamed","url":")" +
                                                                              lists_->URL("/a") +
                                                                              R"(","format":"domains","refresh_interval_s":7200})"}),
                          AuditIs({.action = "filter_list.update"}),
                          AuditIs({.action = "filter_list.delete", .target_id = id, .details = R"({"name":"Renamed"})"})));
}

// The refresh's four outcomes, one download after another.
TEST_F(FilterListTest, RefreshOutcomes) {
  lists_->Set("/a", {.body = "ads.test\ntrack.test\n", .etag = "\"v1\""});
  const std::string id = Created("Ads", "/a");
  // Read through hex() so that the stored bytes can be compared exactly as text.
  const std::string content = Row(id, "hex(content)");
  events_.Clear();

  // 304: content and ETag kept, a new attempt time, no error.
  now_ms_ += 1000;
  FilterListView v = Now(id);
  EXPECT_EQ(lists_->Requests().back().if_none_match, "\"v1\"");
  EXPECT_EQ(v.LastFetchedAt, FromMs(now_ms_));
  EXPECT_EQ(v.LastError, "");
  EXPECT_EQ(v.Entries, 2);

  // The same entries under a new ETag: the ETag only, no event.
  lists_->Set("/a", {.body = "track.test\nads.test\n", .etag = "\"v2\""});
  // The body holds the same two names in the other order. That the stored bytes stay equal shows
  // that the order of lines does not count, so nobody has to be told of a change.
  Now(id);
  EXPECT_EQ(Row(id, "etag"), "\"v2\"");
  EXPECT_EQ(Row(id, "hex(content)"), content);
  EXPECT_TRUE(DNSEvents().empty());

  // 500: the status text, content kept; the next attempt is unconditional.
  lists_->Set("/a", {.status = 500, .body = "down"});
  v = Now(id);
  EXPECT_EQ(v.LastError, "fetch: 500 Internal Server Error");
  EXPECT_EQ(v.Entries, 2);
  lists_->Set("/a", {.body = "# nothing valid\nnodot\n", .etag = "\"v3\""});
  v = Now(id);
  EXPECT_EQ(lists_->Requests().back().if_none_match, "");
  // No valid name: content, entries and ETag stay, without an error.
  EXPECT_EQ(v.LastError, "");
  EXPECT_EQ(v.Entries, 2);
  // The ETag has to stay with the content it belongs to. Had "v3" been stored beside the old
  // entries, a later 304 would confirm a body that was never kept.
  EXPECT_EQ(Row(id, "etag"), "\"v2\"");
  EXPECT_TRUE(DNSEvents().empty());

  // Changed entries: stored with their ETag, and one "org.dns".
  lists_->Set("/a", {.body = "new.test\n", .etag = "\"v4\""});
  v = Now(id);
  EXPECT_EQ(v.Entries, 1);
  EXPECT_EQ(Row(id, "etag"), "\"v4\"");
  // Five refreshes ran since the events were cleared, and only this last one, which took the
  // entries from 2 to 1, sent an event.
  EXPECT_EQ(DNSEvents(), std::vector<std::string>{id});
}

TEST_F(FilterListTest, FailedDownloadsAreStoredAsText) {
  lists_->Set("/a", {.body = "ads.test\n"});
  const std::string id = Created("Ads", "/a");

  // More than the limit in short lines: the client stops one byte past it.
  std::string big;
  // 65 MiB is past the body limit of 64 MiB plus one byte, or 67,108,865 bytes. The one extra byte
  // is what lets the parser see that the list is too large.
  big.reserve(65u << 20);
  while (big.size() < (65u << 20)) big += "# a comment line of the list\n";
  lists_->Set("/a", {.body = std::move(big)});
  EXPECT_EQ(Now(id).LastError, "the list is larger than 64 MiB");

  // A remote reason phrase of 600 bytes holding invalid UTF-8.
  std::string reason = "Bad \xff\xfe";
  while (reason.size() < 600) reason += "\xc3\xa9";  // é
  // Sent raw because the reason phrase is the point of the test. "fetch: 503 " adds 11 bytes to
  // the 600, so the text must be cut; a cut that falls inside a two-byte é moves back one byte, so
  // the result ends just below 500 or on it.
  lists_->Set("/a", {.raw = "HTTP/1.1 503 " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  const std::string stored = Now(id).LastError;
  EXPECT_TRUE(stored.starts_with("fetch: 503 Bad \xef\xbf\xbd")) << stored;
  EXPECT_LE(stored.size(), 500u);
  EXPECT_GE(stored.size(), 498u);
  EXPECT_TRUE(unicode::IsValidUTF8(stored));
  EXPECT_EQ(Row(id, "entries"), "1");

  // A port nobody listens on: the call succeeds, the view names the failure.
  Exec("UPDATE filter_lists SET url = 'http://127.0.0.1:1/x' WHERE id = ?1", {id});
  EXPECT_THAT(Now(id).LastError, ::testing::HasSubstr("127.0.0.1:1"));
}

TEST_F(FilterListTest, TheServersClientRefusesPrivateAddresses) {
  svc_->DNS().FilterListHTTP = nullptr;
  lists_->Set("/a", {.body = "ads.test\n"});
  // The row is written directly, because a save would start a background download of its own.
  // Without a last_fetched_at the list counts as never attempted and is due at once.
  Exec("INSERT INTO filter_lists (id, org_id, name, url, format, created_at, updated_at) "
       "VALUES ('l-1', ?1, 'Local', ?2, 'domains', 1, 1)",
       {org_, lists_->URL("/a")});
  svc_->DNS().MaintainDNS(ctx_);
  EXPECT_THAT(Row("l-1", "last_error"), ::testing::HasSubstr("the address is not public"));
  // A refused address counts as an attempt, so its time is stored like that of any other failure,
  // although no request reached the server.
  EXPECT_EQ(Row("l-1", "last_fetched_at"), std::to_string(now_ms_));
  EXPECT_TRUE(lists_->Requests().empty());
}

TEST_F(FilterListTest, MaintenancePass) {
  lists_->Set("/a", {.body = "ads.test\n"});
  lists_->Set("/b", {.body = "b.test\n"});
  const std::int64_t t = now_ms_;
  Exec("INSERT INTO filter_lists (id, org_id, name, url, format, refresh_interval_s, last_fetched_at, created_at, "
       "updated_at) VALUES ('l-a', ?1, 'A', ?2, 'domains', 3600, ?3, 1, 1), "
       "('l-b', ?1, 'B', ?4, 'domains', 3600, NULL, 1, 1)",
       {org_, lists_->URL("/a"), t, lists_->URL("/b")});
  const std::string domain = MakeDomain(org_, app_, "wiki.acme.internal", "internal");

  // The interval of 3600 s is 3,600,000 ms. A list is due only when more than its interval has
  // passed, so l-a is left alone at exactly that age.
  now_ms_ = t + 3'600'000;  // l-a is not due yet; l-b was never attempted
  svc_->DNS().MaintainDNS(ctx_);
  EXPECT_EQ(Row("l-a", "last_fetched_at"), std::to_string(t));
  EXPECT_EQ(Row("l-b", "entries"), "1");
  EXPECT_EQ(Count("SELECT count(*) FROM certificates WHERE domain_id = ?1", {domain}), 1);

  // One millisecond more makes l-a due. l-b was attempted in the pass before, so its age is 1 ms
  // and its time must not move.
  now_ms_ = t + 3'600'001;
  svc_->DNS().MaintainDNS(ctx_);
  EXPECT_EQ(Row("l-a", "entries"), "1");
  EXPECT_EQ(Row("l-b", "last_fetched_at"), std::to_string(t + 3'600'000));  // not due again yet
}

TEST_F(FilterListTest, MaintenanceRunsAtOnceThenPerPeriodNeverOverlapping) {
  std::mutex mu;
  std::condition_variable cv;
  // passes counts the passes begun, running those in progress and most the highest value running
  // has reached; mu guards all of them.
  int passes = 0, running = 0, most = 0;
  bool hold = true;
  // Holds the first pass until hold is cleared and lets later ones through. The test of passes > 1
  // also frees the first pass if a second one overlaps it, so an overlap shows up as most == 2 and
  // not as a hang.
  svc_->DNS().SetDNSMaintenanceHookForTest([&] {
    std::unique_lock lock(mu);
    ++passes;
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return !hold || passes > 1; });
    --running;
    cv.notify_all();
  });
  auto wait_passes = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return passes >= n && running == 0; });
  };
  // Counted before the loop starts, so that armed + 1 later means that the loop's own timer is
  // set. Advancing the clock before that would let the timer start from the later time.
  const std::size_t armed = limit_clock_->ArmedTimers();
  auto run = ctx_.WithCancel();
  ASSERT_TRUE(svc_->DNS().RunDNSMaintenance(run, 300s));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return passes == 1; }));
  }
  // The first pass outlasts three periods: one pass follows at once.
  limit_clock_->Advance(900s);
  {
    // By now 900 s, three periods of 300 s, have gone by under the held pass. Releasing it must
    // give one more pass, not three.
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  ASSERT_TRUE(wait_passes(2));
  ASSERT_TRUE(limit_clock_->WaitArmedTimers(armed + 1, 30s));  // then it sleeps
  EXPECT_EQ(passes, 2);
  // 299 s is one second short of the period, so no third pass may start until the next step
  // completes the 300 s.
  limit_clock_->Advance(299s);
  EXPECT_EQ(passes, 2);
  limit_clock_->Advance(1s);
  ASSERT_TRUE(wait_passes(3));
  EXPECT_EQ(most, 1);
  run.Cancel();
  // The hook refers to locals of this test, so the loop has to end before they go out of scope.
  svc_->Close();
  EXPECT_EQ(passes, 3);
}

TEST(StoredErrorTest, ValidUTF8WithinTheLimit) {
  EXPECT_EQ(storedError("plain"), "plain");
  // The literal is split because "\xffb" would be read as a single hex escape. The invalid byte
  // becomes U+FFFD, which takes three bytes.
  EXPECT_EQ(storedError("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // 499 + 2 = 501 bytes is one over the limit. A cut at 500 would split the é, so the whole
  // character goes and 499 bytes remain.
  const std::string cut = storedError(std::string(499, 'x') + "\xc3\xa9");
  EXPECT_EQ(cut, std::string(499, 'x'));
}

}  // namespace
}  // namespace kestramar::core::testing
