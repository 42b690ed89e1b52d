#pragma once
// Finds the ClientHello in the first bytes of a connection by running the
// server side of an OpenSSL handshake over them that stops at the hello: the
// TLS library parses it, so a hello split over reads, records or segments,
// or carrying any extension, is read as a TLS server reads it.
//
// The reader keeps every byte it is given (the record that a replay hands
// on) and writes nothing anywhere: what OpenSSL would send (an alert for a
// malformed hello) is dropped. It does no I/O of its own, so the peek over a
// stream and the fuzz target drive it alike.

#include <cstddef>
#include <memory>
#include <span>

#include "internal/tlspeek/hello.h"
#include "platform/base/result.h"

namespace kestramar::tlspeek {

// The most bytes a peek records; a hello that needs more is refused.
inline constexpr std::size_t kMaxRecorded = 65536;

// Bytes read from a connection, in one block.
struct Recorded {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

class HelloReader {
 public:
  enum class Step { kMore, kHello, kFailed };

  HelloReader();
  ~HelloReader();
  HelloReader(const HelloReader&) = delete;
  HelloReader& operator=(const HelloReader&) = delete;

  // Where the next read puts its bytes: what the block has left, grown
  // when little is left, never past kMaxRecorded in all. Empty only once
  // the bound is reached (Commit then has failed).
  std::span<char> Room();
  // `n` bytes were read into Room(): records them and lets the handshake
  // read them. kMore: the hello is not complete yet; kHello: hello() holds
  // it; kFailed: failure() says why (not TLS, or larger than the bound).
  Step Commit(std::size_t n);

  const Hello& hello() const { return hello_; }
  // "not a TLS client hello: REASON", "client hello larger than 65536
  // bytes" or "no client hello"; meaningful after kFailed.
  const base::Failure& failure() const { return failure_; }
  std::size_t recorded() const { return record_.size; }
  // The bytes given so far; the reader is spent afterwards.
  Recorded TakeRecord();

  struct Impl;

 private:
  Step Fail(std::string why);

  Recorded record_;
  std::size_t fed_ = 0;  // bytes of record_ the handshake has read
  Hello hello_;
  bool seen_ = false;
  base::Failure failure_{""};
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestramar::tlspeek
