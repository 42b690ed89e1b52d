// libFuzzer target for the hello reader. The first byte says how many of the
// next bytes choose the sizes of the reads (cycled; none: each read takes
// all the room offered); the rest is what the client sends. Whatever comes,
// the reader never crashes or leaks; on success the record is exactly the
// bytes it was given, and the hello is what a plain OpenSSL server
// handshake's hello callback sees on the same bytes.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/tlspeek/hello_reader.h"
#include "platform/base/encoding.h"
#include "platform/http/client_hello.h"

// g++ traces floating-point comparisons (in fmt's headers) with hooks that
// clang's libFuzzer runtime does not define; nothing here compares floats.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}

namespace {

using kestramar::tlspeek::Hello;

struct Oracle {
  bool seen = false;
  Hello hello;
};

int RecordHello(SSL* ssl, int*, void*) {
  auto* o = static_cast<Oracle*>(SSL_get_app_data(ssl));
  auto got = kestramar::http::ReadClientHello(ssl);
  o->seen = true;
  o->hello.ServerName = kestramar::base::ToLower(got.server_name);
  o->hello.ALPN = std::move(got.alpn);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// What an ordinary server handshake's hello callback sees of `bytes`.
Oracle PlainServer(std::string_view bytes) {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_client_hello_cb(c, RecordHello, nullptr);
    return c;
  }();
  Oracle o;
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  BIO_set_mem_eof_return(in, -1);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_app_data(ssl, &o);
  SSL_set_accept_state(ssl);
  (void)SSL_do_handshake(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestramar::tlspeek::HelloReader;
  using kestramar::tlspeek::kMaxRecorded;
  if (size == 0) return 0;
  const std::size_t n_splits = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::uint8_t* splits = data + 1;
  const std::string_view sent(reinterpret_cast<const char*>(data + 1 + n_splits), size - 1 - n_splits);

  HelloReader reader;
  std::size_t given = 0, read = 0;
  HelloReader::Step step = HelloReader::Step::kMore;
  while (step == HelloReader::Step::kMore && given < sent.size()) {
    auto room = reader.Room();
    if (room.empty()) std::abort();  // the bound fails the commit before this
    std::size_t n = std::min(room.size(), sent.size() - given);
    if (n_splits > 0) n = std::min<std::size_t>(n, 1u + splits[read % n_splits]);
    std::memcpy(room.data(), sent.data() + given, n);
    given += n;
    ++read;
    step = reader.Commit(n);
  }
  if (reader.recorded() != given || given > kMaxRecorded) std::abort();

  const Oracle plain = PlainServer(sent.substr(0, given));
  switch (step) {
    case HelloReader::Step::kHello: {
      auto record = reader.TakeRecord();
      if (record.size != given || std::memcmp(record.data.get(), sent.data(), given) != 0) std::abort();
      if (!plain.seen || !(plain.hello == reader.hello())) std::abort();
      break;
    }
    case HelloReader::Step::kFailed:
      if (reader.failure().message().empty()) std::abort();
      if (plain.seen && given < kMaxRecorded) std::abort();  // refused what a server reads as a hello
      break;
    case HelloReader::Step::kMore:
      if (plain.seen) std::abort();
      break;
  }
  return 0;
}
