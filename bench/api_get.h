#pragma once
// One whole GET through an API handler per benchmark iteration, with one
// credential header and the remote address the tests use; the run fails
// on any answer but 200, and reports the body's size and the rate.
// `untimed`, when given, runs before each request outside the timing.
//
//   bench::ServeGets(state, handler, "Cookie", cookie, "/api/v1/me");

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/http/testing/recorder.h"

namespace kestramar::bench {

inline void ServeGets(benchmark::State& state, const http::Handler& handler, const std::string& header,
                      const std::string& value, const std::string& target,
                      const std::function<void()>& untimed = {}) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (untimed) {
      state.PauseTiming();
      untimed();
      state.ResumeTiming();
    }
    http::Headers h;
    h.Add(header, value);
    http::Request r("GET", target, std::move(h), "");
    r.SetRemoteAddr("192.0.2.10:4000");
    http::Recorder w;
    http::ServeRecorded(handler, r, w);
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
    bytes = w.body().size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace kestramar::bench
