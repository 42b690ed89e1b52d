// The memory of HTTP/2 sessions and the making of a session (h2_pump.h).

#include "platform/http/h2_pump.h"

#include <sys/mman.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <cstdlib>
#include <cstring>

namespace kestramar::http::internal {

H2MappedBlocks::H2MappedBlocks() { free_.reserve(kKeep); }

H2MappedBlocks::~H2MappedBlocks() {
  for (const auto& [p, n] : free_) munmap(p, n);
}

void* H2MappedBlocks::Take(std::size_t size, bool& fresh) {
  {
    std::lock_guard lock(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->second == size) {
        void* p = it->first;
        *it = free_.back();
        free_.pop_back();
        fresh = false;
        return p;
      }
    }
  }
  fresh = true;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void H2MappedBlocks::Give(void* p, std::size_t size) {
  {
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) {
      free_.emplace_back(p, size);
      return;
    }
  }
  munmap(p, size);
}

std::size_t H2MappedBlocks::Waiting() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

namespace {

// The memory of a session. nghttp2 takes a 16 KiB frame buffer for each
// session up front, of which an idle connection's small frames touch the
// first page only: allocations that large are mapped pages of their own
// (from the loop's H2MappedBlocks, the allocator's user data), which stay
// out of the resident memory until written, where a heap block usually
// reuses pages touched before. Each allocation starts with a header
// telling its kind and size.
struct H2Memory {
  static constexpr std::size_t kHeader = 16;  // keeps malloc's alignment
  static constexpr std::size_t kMapFrom = 16 * 1024;

  static void* Allocate(std::size_t size, void* u, bool zero) {
    const std::size_t total = size + kHeader;
    void* base = nullptr;
    std::size_t mapped = 0;
    if (total >= kMapFrom) {
      mapped = (total + 4095) & ~std::size_t{4095};
      bool fresh = false;
      base = static_cast<H2MappedBlocks*>(u)->Take(mapped, fresh);
      if (base == nullptr) return nullptr;
      // Fresh pages come zeroed.
      if (zero && !fresh) std::memset(base, 0, total);
    } else {
      base = zero ? std::calloc(1, total) : std::malloc(total);
      if (base == nullptr) return nullptr;
    }
    static_cast<std::size_t*>(base)[0] = mapped;
    static_cast<std::size_t*>(base)[1] = size;
    return static_cast<char*>(base) + kHeader;
  }
  static void* Malloc(std::size_t size, void* u) { return Allocate(size, u, false); }
  static void Free(void* p, void* u) {
    if (p == nullptr) return;
    void* base = static_cast<char*>(p) - kHeader;
    if (const std::size_t mapped = static_cast<std::size_t*>(base)[0]; mapped != 0) {
      static_cast<H2MappedBlocks*>(u)->Give(base, mapped);
    } else {
      std::free(base);
    }
  }
  static void* Calloc(std::size_t n, std::size_t size, void* u) {
    if (size != 0 && n > (SIZE_MAX - kHeader) / size) return nullptr;
    return Allocate(n * size, u, true);
  }
  static void* Realloc(void* p, std::size_t size, void* u) {
    if (p == nullptr) return Malloc(size, u);
    if (size == 0) {
      Free(p, u);
      return nullptr;
    }
    const std::size_t old = static_cast<std::size_t*>(static_cast<void*>(static_cast<char*>(p) - kHeader))[1];
    void* q = Malloc(size, u);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, std::min(old, size));
    Free(p, u);
    return q;
  }
  static nghttp2_mem For(H2MappedBlocks& blocks) {
    return nghttp2_mem{&blocks, &Malloc, &Free, &Calloc, &Realloc};
  }
};

// Owns the H2MappedBlocks of one execution context.
struct H2MappedBlocksService : boost::asio::execution_context::service {
  using key_type = H2MappedBlocksService;
  static inline boost::asio::execution_context::id id;
  explicit H2MappedBlocksService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), blocks(std::make_shared<H2MappedBlocks>()) {
    blocks->mem = H2Memory::For(*blocks);
  }
  void shutdown() override {}
  std::shared_ptr<H2MappedBlocks> blocks;
};

}  // namespace

std::shared_ptr<H2MappedBlocks> H2MappedBlocksOf(const boost::asio::any_io_executor& ex) {
  return boost::asio::use_service<H2MappedBlocksService>(
             boost::asio::query(ex, boost::asio::execution::context))
      .blocks;
}

// A server or client session calling back `user`, its large allocations
// from `blocks`, which must outlive it. Window updates are left to the
// caller (nghttp2_session_consume), so that data nobody has read holds the
// peer back instead of filling memory. Null on failure.
nghttp2_session* NewH2Session(bool server, void* user, const H2Callbacks& c, H2MappedBlocks& blocks) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
  if (c.begin_headers) nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, c.begin_headers);
  if (c.header) nghttp2_session_callbacks_set_on_header_callback(cbs, c.header);
  if (c.data_chunk) nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, c.data_chunk);
  if (c.frame_recv) nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, c.frame_recv);
  if (c.frame_send) nghttp2_session_callbacks_set_on_frame_send_callback(cbs, c.frame_send);
  if (c.stream_close) nghttp2_session_callbacks_set_on_stream_close_callback(cbs, c.stream_close);
  if (c.send_data) nghttp2_session_callbacks_set_send_data_callback(cbs, c.send_data);
  nghttp2_option* option = nullptr;
  nghttp2_session* session = nullptr;
  if (nghttp2_option_new(&option) == 0) {
    nghttp2_option_set_no_auto_window_update(option, 1);
    // No closed stream is kept for the priority tree (we use no
    // priorities). nghttp2 otherwise keeps up to the stream limit of them,
    // about 230 bytes each: an idle session after 200 requests held 55.7
    // KiB, and 26.0 KiB with this.
    nghttp2_option_set_no_closed_streams(option, 1);
    // A server counts the client's resets itself (h2.cpp), charging only
    // streams not yet answered; nghttp2's own count, which charges every
    // reset, is turned off.
    if (server) nghttp2_option_set_stream_reset_rate_limit(option, UINT64_MAX, UINT64_MAX);
    if ((server ? nghttp2_session_server_new3(&session, cbs, user, option, &blocks.mem)
                : nghttp2_session_client_new3(&session, cbs, user, option, &blocks.mem)) != 0) {
      session = nullptr;
    }
    nghttp2_option_del(option);
  }
  nghttp2_session_callbacks_del(cbs);
  return session;
}

}  // namespace kestramar::http::internal
