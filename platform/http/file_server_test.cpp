#include "platform/http/file_server.h"

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"

namespace kestramar::http {
namespace {

Recorder Get(const Handler& h, std::string target, Headers headers = {}, std::string method = "GET") {
  Request r(std::move(method), std::move(target), std::move(headers));
  Recorder w;
  ServeRecorded(h, r, w);
  return w;
}

Headers H(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Headers h;
  for (const auto& [k, v] : kv) h.Add(k, v);
  return h;
}

TEST(CleanPath, ResolvesSegments) {
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(CleanPath("/a/../../etc/passwd"), "/etc/passwd");
  EXPECT_EQ(CleanPath("/assets/.."), "/");
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_->Add("index.html", "<!doctype html><p>hi</p>");
    fs_->Add("assets/app-1234abcd.js", "0123456789", base::TimePoint(std::chrono::seconds(1700000000)));
    fs_->Add("favicon.svg", "<svg/>");
    h_ = FileServer(fs_);
  }
  std::shared_ptr<MemoryFileSystem> fs_ = std::make_shared<MemoryFileSystem>();
  Handler h_;
};

TEST_F(FileServerTest, ServesFilesWithTypesAndValidators) {
  auto w = Get(h_, "/assets/app-1234abcd.js");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "0123456789");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(w.headers().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(w.headers().Get("Accept-Ranges"), "bytes");
  std::string etag(w.headers().Get("ETag"));
  EXPECT_FALSE(etag.empty());

  EXPECT_EQ(Get(h_, "/favicon.svg").headers().Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(Get(h_, "/assets").status(), 404);  // a directory
  EXPECT_EQ(Get(h_, "/missing").status(), 404);
  auto head = Get(h_, "/assets/app-1234abcd.js", {}, "HEAD");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.headers().Get("Content-Length"), "10");

  struct Case {
    Headers headers;
    std::string method;
    int status;
  } cases[] = {
      {H({{"If-None-Match", etag}}), "GET", 304},
      {H({{"If-None-Match", "\"other\", W/" + etag}}), "GET", 304},
      {H({{"If-None-Match", "\"other\""}}), "GET", 200},
      {H({{"If-None-Match", "*"}}), "POST", 412},
      {H({{"If-Match", "\"other\""}}), "GET", 412},
      {H({{"If-Match", etag}}), "GET", 200},
      {H({{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}), "GET", 304},
      {H({{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}), "GET", 200},
      {H({{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}), "GET", 412},
      // If-None-Match wins over If-Modified-Since.
      {H({{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}), "GET", 200},
  };
  for (const auto& c : cases) {
    auto r = Get(h_, "/assets/app-1234abcd.js", c.headers, c.method);
    EXPECT_EQ(r.status(), c.status) << c.headers.begin()->first << ": " << c.headers.begin()->second;
    if (c.status == 304) {
      EXPECT_EQ(r.body(), "");
      EXPECT_FALSE(r.headers().Has("Content-Type"));
    }
  }
}

TEST_F(FileServerTest, ByteRanges) {
  std::string etag(Get(h_, "/assets/app-1234abcd.js").headers().Get("ETag"));
  struct Case {
    std::string range, if_range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-4", "", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", "", 206, "56789", "bytes 5-9/10"},
      {"bytes=-100", "", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=20-30", "", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", "", 416, "invalid range\n", "bytes */10"},
      {"items=1-2", "", 416, "invalid range\n", "bytes */10"},
      {"bytes=0-1", etag, 206, "01", "bytes 0-1/10"},
      {"bytes=0-1", "\"stale\"", 200, "0123456789", ""},
      {"bytes=0-1", "Tue, 14 Nov 2023 22:13:20 GMT", 206, "01", "bytes 0-1/10"},
      // Ranges that add up to more than the file are ignored.
      {"bytes=0-9,0-9", "", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Headers hd;
    hd.Add("Range", c.range);
    if (!c.if_range.empty()) hd.Add("If-Range", c.if_range);
    auto w = Get(h_, "/assets/app-1234abcd.js", hd);
    EXPECT_EQ(w.status(), c.status) << c.range << " " << c.if_range;
    EXPECT_EQ(w.body(), c.body) << c.range << " " << c.if_range;
    EXPECT_EQ(w.headers().Get("Content-Range"), c.content_range) << c.range;
  }

  Headers multi;
  multi.Add("Range", "bytes=0-1,8-");
  auto w = Get(h_, "/assets/app-1234abcd.js", multi);
  EXPECT_EQ(w.status(), 206);
  std::string ct(w.headers().Get("Content-Type"));
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary="));
  std::string b = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(w.body(), "--" + b + "\r\nContent-Type: text/javascript; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n01\r\n--" +
                          b + "\r\nContent-Type: text/javascript; charset=utf-8\r\nContent-Range: bytes 8-9/10\r\n\r\n89\r\n--" +
                          b + "--\r\n");
}

}  // namespace
}  // namespace kestramar::http
