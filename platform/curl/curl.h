#pragma once
// The libcurl plumbing shared by our outbound HTTP clients: an owned easy
// handle with the settings every request of ours has (no proxy, no signals,
// no redirects unless asked), collectors for the final response's headers
// and body, time limits from a context, and failure text.
//
// Policy (which protocols, which addresses, how large a body) stays with
// each client; this layer only does what they all do alike.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::curl {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// curl_global_init, once per process.
void GlobalInit();

// The first value of a header field, by case-insensitive name; empty when absent.
std::string FirstHeader(const HeaderFields& headers, std::string_view name);

// The final response of a transfer.
struct Response {
  int status = 0;
  std::string reason;  // the reason phrase of the status line; empty over HTTP/2
  HeaderFields headers;  // in order, names as received
  std::string body;
  bool truncated = false;  // the body reached the collector's cap
};

// The status, header fields and body of `from` in another client's record.
template <class Record>
Record MoveInto(Response&& from) {
  Record to;
  to.status = from.status;
  to.headers = std::move(from.headers);
  to.body = std::move(from.body);
  return to;
}

// An owned easy handle with its error buffer.
class Easy {
 public:
  // A new handle; check valid().
  Easy();
  // Takes over a handle (for example one kept idle by a pool).
  explicit Easy(CURL* adopted);
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  bool valid() const { return h_ != nullptr; }
  CURL* get() const { return h_; }
  // Gives the handle up without cleaning it up.
  CURL* release();

  template <class T>
  void Set(CURLoption option, T value) {
    curl_easy_setopt(h_, option, value);
  }

  // No signals, the error buffer, no proxy from the environment or
  // anywhere else, only `protocols` (a curl list such as "http,https"),
  // and redirects followed only when `max_redirects` is above 0 (to the
  // same protocols).
  void Restrict(const char* protocols, long max_redirects = 0);
  // Time limits: connecting, and the whole transfer when given (at least 1 ms).
  void Limit(std::chrono::milliseconds connect, std::optional<std::chrono::milliseconds> total);
  // Ends the transfer once the context is cancelled or past its deadline.
  void StopWhen(const base::Context& ctx);

  CURLcode Perform();
  // The status code of the last response, 0 when none came.
  int ResponseCode() const;
  // What went wrong: the error buffer, or curl's text for the code.
  std::string ErrorText(CURLcode rc) const;
  // A transfer's failure for "what": the context's own failure when it
  // ended the transfer, otherwise "what: error text".
  base::Failure TransferFailure(CURLcode rc, const base::Context& ctx, std::string_view what) const;

 private:
  CURL* h_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

// An owned header list.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Appends a raw line ("Name: value", "Name:" to drop one curl adds).
  bool Append(const std::string& line);
  // Appends a field; an empty value is sent as such ("Name;") when
  // `keep_empty` is set, otherwise as "Name: ".
  bool Add(const std::string& name, const std::string& value, bool keep_empty);
  curl_slist* get() const { return list_; }
  bool empty() const { return list_ == nullptr; }

 private:
  curl_slist* list_ = nullptr;
};

// Collects the final response's status line, header fields and body. A
// new status line (an interim response, or one before a redirect) starts
// the headers over. With a cap, the body keeps at most that many bytes and
// the transfer stops there with CURLE_WRITE_ERROR, marked truncated.
class Collector {
 public:
  explicit Collector(std::size_t max_body = 0) : max_body_(max_body) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void Attach(Easy& easy);
  Response& response() { return response_; }
  bool truncated() const { return response_.truncated; }
  // The response with its status code read from the handle.
  Response Take(const Easy& easy);

 private:
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);

  std::size_t max_body_;
  Response response_;
};

// A share of connections, resolved names or TLS sessions between easy
// handles on many threads, one lock per kind of data.
class Share {
 public:
  explicit Share(std::initializer_list<curl_lock_data> kinds);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* get() const { return handle_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);
  static std::size_t Slot(curl_lock_data data);

  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* handle_;
  std::mutex locks_[kSlots];
};

// Easy handles kept idle between transfers, so that each one's transfer
// machinery (and, without a share, its connections) is set up once rather
// than per request. Take gives a handle reset to its defaults (it keeps its
// connections and its share) or a new one; Give keeps at most `keep` idle
// and cleans up the rest. Give only handles whose transfer succeeded.
class HandlePool {
 public:
  explicit HandlePool(std::size_t keep) : keep_(keep) {}
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // Null when out of memory; `fresh` says whether the handle is new.
  CURL* Take(bool* fresh = nullptr);
  void Give(CURL* h);

 private:
  const std::size_t keep_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// The time left before the context's deadline, if it has one (may be zero
// or negative once it passed).
std::optional<std::chrono::milliseconds> TimeLeft(const base::Context& ctx);
// `limit` shortened to the context's deadline; a deadline already passed
// is kDeadlineExceeded wrapped in "what".
base::Result<std::chrono::milliseconds> Budget(const base::Context& ctx, std::chrono::milliseconds limit,
                                               std::string_view what);

}  // namespace kestramar::curl
