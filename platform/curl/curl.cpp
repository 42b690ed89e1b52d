/*
 * Runs blocking libcurl transfers. An Easy owns one handle, new or adopted from a HandlePool;
 * Restrict, Limit and StopWhen set its options, Collector::Attach points curl's callbacks at a
 * response, and Perform runs them on the calling thread. Afterwards Collector::Take yields the
 * response, or TransferFailure turns the result code into an error. Curl holds bare pointers to
 * the Easy's error buffer, the context, the Collector and the Share, so each must stay in place
 * while a transfer uses it.
 */
#include "platform/curl/curl.h"

#include <algorithm>

#include "platform/base/encoding.h"

namespace kestramar::curl {

void GlobalInit() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until it has finished, so none goes on
  // with curl half initialised.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string FirstHeader(const HeaderFields& headers, std::string_view name) {
  const std::string want = base::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (base::ToLower(k) == want) return v;
  }
  return {};
}

Easy::Easy() : h_(curl_easy_init()) {}

Easy::Easy(CURL* adopted) : h_(adopted) {}

Easy::~Easy() {
  if (h_) curl_easy_cleanup(h_);
}

CURL* Easy::release() {
  CURL* h = h_;
  // The buffer goes away with this object.
  if (h) curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  // With h_ null the destructor leaves the handle alone; the caller must now clean it up or give
  // it to a pool.
  h_ = nullptr;
  return h;
}

void Easy::Restrict(const char* protocols, long max_redirects) {
  Set(CURLOPT_NOSIGNAL, 1L);
  Set(CURLOPT_ERRORBUFFER, errbuf_);
  Set(CURLOPT_PROXY, "");
  Set(CURLOPT_NOPROXY, "*");
  Set(CURLOPT_PROTOCOLS_STR, protocols);
  if (max_redirects > 0) {
    Set(CURLOPT_FOLLOWLOCATION, 1L);
    Set(CURLOPT_MAXREDIRS, max_redirects);
    Set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  } else {
    Set(CURLOPT_FOLLOWLOCATION, 0L);
  }
}

void Easy::Limit(std::chrono::milliseconds connect, std::optional<std::chrono::milliseconds> total) {
  Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  // Curl reads a timeout of 0 as no limit at all, so time that has run out, say 0 or -20 ms,
  // becomes 1 ms.
  if (total) Set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, total->count())));
}

namespace {

int OnProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // TransferFailure looks for.
  return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0;
}

}  // namespace

void Easy::StopWhen(const base::Context& ctx) {
  Set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  Set(CURLOPT_XFERINFODATA, const_cast<base::Context*>(&ctx));
  // Curl leaves the progress callback uncalled unless this option is cleared.
  Set(CURLOPT_NOPROGRESS, 0L);
}

CURLcode Easy::Perform() { return curl_easy_perform(h_); }

int Easy::ResponseCode() const {
  long status = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

std::string Easy::ErrorText(CURLcode rc) const {
  return errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
}

base::Failure Easy::TransferFailure(CURLcode rc, const base::Context& ctx, std::string_view what) const {
  // The context is blamed only for these two codes. A timeout counts because the limit given to
  // curl may come from the context's own deadline; a refused connection keeps curl's text even if
  // the context has ended meanwhile.
  if (auto err = ctx.Err(); err && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)) {
    return err->Wrap(what);
  }
  return base::Failure(ErrorText(rc)).Wrap(what);
}

HeaderList::~HeaderList() { curl_slist_free_all(list_); }

bool HeaderList::Append(const std::string& line) {
  // On failure curl returns null and leaves the old list intact, so list_ is replaced only on
  // success and the destructor still frees it.
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (!next) return false;
  list_ = next;
  return true;
}

bool HeaderList::Add(const std::string& name, const std::string& value, bool keep_empty) {
  // "Name;" is curl's way of sending a field with an empty value.
  return Append(keep_empty && value.empty() ? name + ";" : name + ": " + value);
}

void Collector::Attach(Easy& easy) {
  easy.Set(CURLOPT_WRITEFUNCTION, &Collector::OnBody);
  easy.Set(CURLOPT_WRITEDATA, this);
  easy.Set(CURLOPT_HEADERFUNCTION, &Collector::OnHeader);
  easy.Set(CURLOPT_HEADERDATA, this);
}

Response Collector::Take(const Easy& easy) {
  response_.status = easy.ResponseCode();
  return std::move(response_);
}

std::size_t Collector::OnBody(char* data, std::size_t size, std::size_t n, void* self) {
  auto* c = static_cast<Collector*>(self);
  const std::size_t len = size * n;
  std::string& body = c->response_.body;
  // With a cap of 10, 8 bytes held and 5 arriving, 2 are appended and the transfer stops. A body
  // of exactly 10 bytes is not marked truncated.
  if (c->max_body_ != 0 && body.size() + len > c->max_body_) {
    body.append(data, c->max_body_ - body.size());
    c->response_.truncated = true;
    return 0;  // stops the transfer
  }
  body.append(data, len);
  return len;
}

std::size_t Collector::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* c = static_cast<Collector*>(self);
  Response& r = c->response_;
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim one): only the last one counts.
    r.headers.clear();
    r.reason.clear();
    // "HTTP/1.1 404 Not Found" has spaces at 8 and 12, so the reason is "Not Found"; a line
    // without a second space leaves it empty.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) r.reason = std::string(base::TrimSpace(line.substr(sp2 + 1)));
    }
    return len;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers lands here. It still returns len, since any other count
  // makes curl fail the transfer.
  if (colon == std::string_view::npos) return len;
  std::string_view name = base::TrimSpace(line.substr(0, colon));
  if (!name.empty()) r.headers.emplace_back(std::string(name), std::string(base::TrimSpace(line.substr(colon + 1))));
  return len;
}

Share::Share(std::initializer_list<curl_lock_data> kinds) : handle_(curl_share_init()) {
  curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::Lock);
  curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
  curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
  for (curl_lock_data kind : kinds) curl_share_setopt(handle_, CURLSHOPT_SHARE, kind);
}

Share::~Share() { curl_share_cleanup(handle_); }

// Shared and exclusive access both take the same plain mutex, so readers also exclude each other.
void Share::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Share*>(self)->locks_[Slot(data)].lock();
}

void Share::Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->locks_[Slot(data)].unlock(); }

std::size_t Share::Slot(curl_lock_data data) {
  auto i = static_cast<std::size_t>(data);
  // Lock and Unlock both map through here, so a kind out of range locks and unlocks the same
  // mutex, slot 0.
  return i < kSlots ? i : 0;
}

HandlePool::~HandlePool() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

CURL* HandlePool::Take(bool* fresh) {
  CURL* h = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The handle given back last goes out first, as its connections are the likeliest to be
      // still open.
      h = idle_.back();
      idle_.pop_back();
    }
  }
  if (fresh) *fresh = h == nullptr;
  if (h) {
    curl_easy_reset(h);  // keeps its connections and its share
    return h;
  }
  return curl_easy_init();
}

void HandlePool::Give(CURL* h) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < keep_) {
      idle_.push_back(h);
      return;
    }
  }
  // Done outside the lock, because closing connections can take time and would hold up other
  // threads.
  curl_easy_cleanup(h);
}

std::optional<std::chrono::milliseconds> TimeLeft(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return std::nullopt;
  // The cast drops fractions: 0.9 ms left becomes 0, which Budget treats as already expired.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
}

base::Result<std::chrono::milliseconds> Budget(const base::Context& ctx, std::chrono::milliseconds limit,
                                               std::string_view what) {
  auto left = TimeLeft(ctx);
  if (!left) return limit;
  if (*left <= std::chrono::milliseconds::zero()) {
    return base::Fail(base::Failure::Of(base::kDeadlineExceeded).Wrap(what));
  }
  // A limit of 5000 ms with 1200 ms left gives 1200 ms.
  return std::min(limit, *left);
}

}  // namespace kestramar::curl
