/*
 * Drives the client against a local test server over real connections: round trips, paging, both
 * addressing styles, refused signatures, retries and multipart uploads. The fixture tests start
 * from Options(), change what they need and build a client with MustClient; results are then
 * checked through the client and through the server's own counters. Failures are injected in two
 * places, the server's control path and a transport that answers 500 by itself. The last test
 * sends no request and only compares URLs.
 */
#include "platform/s3/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/s3/testing/test_server.h"

namespace kestramar::s3 {
namespace {

using testing::TestServer;
using testing::TestServerOptions;

const base::Context kCtx = base::Context::Background();

// The server's counters, read through its unsigned control path.
std::string Control(const TestServer& srv, const std::string& what) {
  auto resp = NewCurlTransport()->Do(kCtx, HttpRequest{.method = "GET", .url = srv.endpoint() + "/__ctl/" + what});
  return resp ? resp->body : "";
}
int Stat(const TestServer& srv, const std::string& name) {
  const std::string body = Control(srv, "stats");
  // A plain text search for the counter; the 4 stands for the two quotes, colon and space around
  // the name. A counter that is not present reads as 0, and so does a failed control request.
  const auto at = body.find("\"" + name + "\": ");
  return at == std::string::npos ? 0 : std::atoi(body.c_str() + at + name.size() + 4);
}

std::unique_ptr<Client> MustClient(ClientOptions opts) {
  auto c = Client::New(std::move(opts));
  // Throws because ASSERT macros only work in functions that return void; GoogleTest reports the
  // exception as a failure of the test.
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

class ClientTest : public ::testing::Test {
 protected:
  ClientOptions Options() const {
    ClientOptions o;
    o.endpoint = srv_.endpoint();
    o.bucket = "bkt";
    o.credentials = {"TESTKEY", "test-secret"};
    o.force_path_style = true;
    // Keeps retry tests short: a request that fails four times waits 10 + 20 + 40 = 70 ms.
    o.retry_backoff = std::chrono::milliseconds(10);
    return o;
  }
  // GoogleTest makes a new fixture for each test, so objects and counters do not carry over
  // between tests.
  TestServer srv_;
};

TEST_F(ClientTest, PutGetListDeleteRoundTripKeys) {
  auto c = MustClient(Options());
  // Keys that need encoding in the path, and dot segments that must reach
  // the service unchanged.
  const std::vector<std::string> keys = {"plain", "dir/sub/file.txt", "a b+c&d=e?f#g%h",
                                         "\xc3\xbc" "ber/~tilde*", "x/../y/./z", "//double"};
  for (const auto& k : keys) {
    ASSERT_TRUE(c->PutObject(kCtx, k, "body of " + k)) << k;
  }
  for (const auto& k : keys) {
    auto got = c->GetObject(kCtx, k);
    ASSERT_TRUE(got) << k << ": " << got.error().message();
    EXPECT_EQ(*got, "body of " + k);
  }
  auto all = c->ListAll(kCtx, "");
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> listed;
  for (const auto& o : *all) listed.push_back(o.key);
  std::vector<std::string> want = keys;
  // S3 lists keys in byte order, which is also how std::string compares, so the sorted input must
  // equal the listing.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  ASSERT_TRUE(c->DeleteObject(kCtx, "a b+c&d=e?f#g%h"));
  ASSERT_TRUE(c->DeleteObject(kCtx, "never-existed"));
  auto gone = c->GetObject(kCtx, "a b+c&d=e?f#g%h");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kNoSuchKey)) << gone.error().message();
  EXPECT_EQ(gone.error().message(), "s3: GET bkt/a b+c&d=e?f#g%h: the object does not exist");
  EXPECT_GT(Stat(srv_, "path-style"), 0);
}

TEST_F(ClientTest, ListPagesAndCommonPrefixes) {
  auto c = MustClient(Options());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(c->PutObject(kCtx, "p/" + std::to_string(i), "x"));
  ASSERT_TRUE(c->PutObject(kCtx, "p/sub/a", "x"));
  ASSERT_TRUE(c->PutObject(kCtx, "q/other", "x"));

  // Without a delimiter "p/sub/a" counts like the others, so 8 keys at 3 per page make pages of 3,
  // 3 and 2.
  ListOptions opts{.prefix = "p/", .max_keys = 3};
  int pages = 0;
  std::size_t seen = 0;
  for (;;) {
    auto page = c->ListObjectsV2(kCtx, opts);
    ASSERT_TRUE(page) << page.error().message();
    ++pages;
    seen += page->objects.size();
    if (!page->truncated) break;
    opts.continuation_token = page->next_continuation_token;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, 8u);

  auto top = c->ListObjectsV2(kCtx, ListOptions{.delimiter = "/"});
  ASSERT_TRUE(top);
  // Every key has a slash, so the delimiter folds all nine into the two prefixes.
  EXPECT_TRUE(top->objects.empty());
  EXPECT_EQ(top->common_prefixes, (std::vector<std::string>{"p/", "q/"}));
  auto all = c->ListAll(kCtx, "p/");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 8u);
  EXPECT_EQ(all->front().size, 1u);
}

TEST_F(ClientTest, VirtualHostAddressing) {
  TestServer vh(TestServerOptions{.host_suffix = "s3.test"});
  const std::string port = std::to_string(vh.port());
  ClientOptions o = Options();
  o.endpoint = "http://s3.test:" + port;
  o.force_path_style = false;
  // The names are pinned to loopback: no lookup leaves the machine.
  o.transport = NewCurlTransport(CurlOptions{.resolve = {"bkt.s3.test:" + port + ":127.0.0.1"}});
  auto c = MustClient(o);
  EXPECT_FALSE(c->path_style());
  EXPECT_EQ(c->ObjectUrl("k 1"), "http://bkt.s3.test:" + port + "/k%201");
  ASSERT_TRUE(c->PutObject(kCtx, "k 1", "v"));
  auto got = c->GetObject(kCtx, "k 1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "v");
  auto all = c->ListAll(kCtx, "");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 1u);
  // One each for the put, the get and the listing; ObjectUrl sends nothing. The zero for path
  // style shows that none of them fell back.
  EXPECT_EQ(Stat(vh, "virtual-host"), 3);
  EXPECT_EQ(Stat(vh, "path-style"), 0);
}

TEST_F(ClientTest, RefusedSignatures) {
  struct Case {
    const char* name;
    std::string key_id, secret, region, want;
  };
  // Send puts the status and the service's error code next to each other in its message, so one
  // substring checks both. A 403 is not retried.
  const Case cases[] = {
      {"wrong secret", "TESTKEY", "other", "", "403 SignatureDoesNotMatch"},
      {"unknown key", "NOPE", "test-secret", "", "403 InvalidAccessKeyId"},
      {"wrong region", "TESTKEY", "test-secret", "eu-west-1", "403 AuthorizationHeaderMalformed"},
  };
  for (const auto& tc : cases) {
    ClientOptions o = Options();
    o.credentials = {tc.key_id, tc.secret};
    o.region = tc.region;
    auto c = MustClient(o);
    auto st = c->PutObject(kCtx, "k", "v");
    ASSERT_FALSE(st) << tc.name;
    EXPECT_NE(st.error().message().find(tc.want), std::string::npos) << tc.name << ": " << st.error().message();
  }
  // An empty region signs for the default one, which the server expects.
  ClientOptions o = Options();
  o.region = "";
  EXPECT_EQ(MustClient(o)->options().region, "us-east-1");
  EXPECT_TRUE(MustClient(o)->PutObject(kCtx, "k", "v"));
}

TEST_F(ClientTest, RetriesServerErrorsThenGivesUp) {
  auto c = MustClient(Options());
  // Two failures are fewer than the four default attempts, so the third try succeeds; the ten set
  // next outlast them all.
  Control(srv_, "fail?count=2&status=503");
  ASSERT_TRUE(c->PutObject(kCtx, "k", "v"));
  Control(srv_, "fail?count=10&status=503");
  auto st = c->PutObject(kCtx, "k", "v");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "s3: PUT bkt/k: 503 SlowDown: injected failure");
  // Only four of the ten injected failures have been used; the rest must not reach the next step.
  Control(srv_, "reset");
  // A client error is not retried.
  Control(srv_, "fail?count=1&status=400");
  // With a single injected failure a retry would have succeeded, so this failing put shows that
  // there was none.
  EXPECT_FALSE(c->PutObject(kCtx, "k", "v"));
  EXPECT_TRUE(c->PutObject(kCtx, "k", "v"));
}

// Fails the n-th request (and with `onward` every later one) with a 500
// answer, passes the others on.
class FailNth final : public Transport {
 public:
  FailNth(std::shared_ptr<Transport> next, int n, bool onward = false)
      : next_(std::move(next)), n_(n), onward_(onward) {}
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    const int i = ++count_;
    if (i == n_ || (onward_ && i > n_)) return HttpResponse{.status = 500};
    return next_->Do(ctx, req);
  }

 private:
  std::shared_ptr<Transport> next_;
  int n_;
  bool onward_;
  std::atomic<int> count_{0};
};

TEST_F(ClientTest, MultipartUploadsLargeObjects) {
  ClientOptions o = Options();
  // With these sizes the body of 12 MiB + 1 byte is over the threshold and goes out as three
  // parts. S3 asks for at least 5 MiB in every part but the last.
  o.multipart_threshold = 6u << 20;
  o.part_size = 5u << 20;
  auto c = MustClient(o);
  std::string big((12u << 20) + 1, '\0');
  // Varied bytes, so that parts swapped or lost would show in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(c->PutObject(kCtx, "big", big));
  EXPECT_EQ(Stat(srv_, "completed"), 1);
  auto got = c->GetObject(kCtx, "big");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == big);

  // A part that fails for good aborts the upload: nothing stays behind.
  o.max_attempts = 1;
  // One attempt per call makes the requests countable: 1 starts the upload, 2 and 3 send the first
  // two parts, 4 is the abort. So the second part fails and the abort gets through.
  o.transport = std::make_shared<FailNth>(NewCurlTransport(), 3);
  auto failing = MustClient(o);
  auto st = failing->PutObject(kCtx, "big2", big);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("500"), std::string::npos) << st.error().message();
  EXPECT_EQ(Stat(srv_, "aborted"), 1);
  EXPECT_NE(Control(srv_, "stats").find("\"uploads\": 0"), std::string::npos);
  EXPECT_TRUE(failing->GetObject(kCtx, "big2").error().Is(kNoSuchKey));

  // When the abort fails too, the caller learns that the parts stay.
  o.transport = std::make_shared<FailNth>(NewCurlTransport(), 3, true);
  // Here request 4, the abort, fails as well. The message then holds both failures: the 500 of the
  // part and the note about the abort.
  st = MustClient(o)->PutObject(kCtx, "big3", big);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("abort of multipart upload"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("500"), std::string::npos) << st.error().message();
}

TEST(ClientOptionsTest, EndpointsAndAddressing) {
  struct Case {
    std::string endpoint, bucket;
    bool force_path;
    std::string want_url;  // empty: New must fail
  };
  // The cases cover, in order, the default endpoint, a dropped default port with a base path,
  // forced path style, an IP address, dotted buckets over https and http, a name unfit for a host,
  // and then endpoints or buckets that New refuses.
  const Case cases[] = {
      {"", "bkt", false, "https://bkt.s3.us-east-1.amazonaws.com/k"},
      {"https://store.example:443/base/", "bkt", false, "https://bkt.store.example/base/k"},
      {"https://store.example", "bkt", true, "https://store.example/bkt/k"},
      {"http://10.1.2.3:9000", "bkt", false, "http://10.1.2.3:9000/bkt/k"},
      {"https://store.example", "my.bucket", false, "https://store.example/my.bucket/k"},
      {"http://store.example", "my.bucket", false, "http://my.bucket.store.example/k"},
      {"https://store.example", "Upper_Case", false, "https://store.example/Upper_Case/k"},
      {"ftp://store.example", "bkt", false, ""},
      {"store.example", "bkt", false, ""},
      {"http://", "bkt", false, ""},
      {"http://h/?q=1", "bkt", false, ""},
      {"http://user@h", "bkt", false, ""},
      {"http://h", "", false, ""},
  };
  for (const auto& tc : cases) {
    auto c = Client::New(ClientOptions{.endpoint = tc.endpoint, .bucket = tc.bucket, .force_path_style = tc.force_path});
    if (tc.want_url.empty()) {
      EXPECT_FALSE(c) << tc.endpoint << " " << tc.bucket;
      continue;
    }
    ASSERT_TRUE(c) << tc.endpoint << ": " << c.error().message();
    EXPECT_EQ((*c)->ObjectUrl("k"), tc.want_url) << tc.endpoint << " " << tc.bucket;
  }
}

}  // namespace
}  // namespace kestramar::s3
