// The control client's cost over what it carries, each against a bare
// counterpart in the same run: small reports through Client against the
// same requests on a bare HTTP/2 client over an identical channel; the map
// stream (a 10,000-peer map, then 1,000 one-peer deltas) through Map
// against the stream decoder alone on the same bytes (on the benchmark's
// thread, and on the client's loop thread); one tunnel stream
// against a bare HTTP/2 stream. The server is the control channel's own
// transport in process, over in-memory connections, everything on one
// event-loop thread (run with taskset for one core).

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "internal/control/server.h"
#include "internal/controlclient/client.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "internal/ctrlnoise/ctrlnoise.h"
#include "platform/base/clock.h"
#include "platform/http/byte_stream.h"
#include "platform/http/h2_client.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/ws/ws.h"

namespace kestramar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A 10,000-peer map, then 1,000 deltas of one peer each, compressed.
std::string MapBytes() {
  std::string out;
  auto w = controlproto::NewStreamWriter([&out](std::string_view b) {
    out.append(b);
    return base::Ok();
  });
  if (!w) std::abort();
  controlproto::MapResponse full;
  full.seq = 1;
  full.full.emplace();
  for (int i = 0; i < 10000; ++i) {
    controlproto::Node n;
    n.id = "node-" + std::to_string(i);
    n.name = "host-" + std::to_string(i);
    n.kind = "device";
    n.addresses = {*netip::Addr::Parse("100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1))};
    full.full->peers.push_back(std::move(n));
  }
  if (!w->Write(full)) std::abort();
  for (int i = 0; i < 1000; ++i) {
    controlproto::MapResponse d;
    d.seq = static_cast<std::uint64_t>(i + 2);
    controlproto::Node n;
    n.id = "node-" + std::to_string(i);
    n.name = "host-" + std::to_string(i);
    n.kind = "device";
    n.online = true;
    d.peersUpsert.push_back(std::move(n));
    if (!w->Write(d)) std::abort();
  }
  if (!w->Close()) std::abort();
  return out;
}

const std::string& Map() {
  static const std::string bytes = MapBytes();
  return bytes;
}

http::Handler Routes() {
  return [](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.Path() == "/report") {
      auto body = co_await r.ReadBody(1 << 20);
      w.WriteHeader(204);
      co_return;
    }
    if (r.Path() == "/map") {
      const std::string& m = Map();
      for (std::size_t off = 0; off < m.size(); off += 16384) {
        w.Write(std::string_view(m).substr(off, 16384));
        if (!co_await w.FlushAsync()) co_return;
      }
      co_return;
    }
    if (r.Path() == "/tunnel/server") {
      r.SetBodyLimit(std::size_t(1) << 40);
      w.WriteHeader(200);
      if (!co_await w.FlushAsync()) co_return;
      char buf[65536];
      for (;;) {
        auto n = co_await r.ReadSomeBody(buf, sizeof buf);
        if (!n || *n == 0) co_return;
      }
    }
    http::WriteNotFound(w);
  };
}

// The server, a client over in-memory connections, and a bare channel of
// the same kind beside it.
struct Fixture {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread loop{[this] { io.run(); }};
  base::SystemClock clock;
  base::Context root = base::Context::Background().WithCancel();
  controlproto::MachinePrivate priv = controlproto::NewMachinePrivate();
  std::unique_ptr<control::Server> srv;
  std::shared_ptr<http::Server> front;
  std::unique_ptr<controlclient::Client> client;
  std::unique_ptr<http::H2Client> bare;
  // The bare channel's strand; its requests run there.
  asio::any_io_executor bareStrand = asio::make_strand(io);

  Fixture() {
    srv = std::make_unique<control::Server>(io, priv, Routes(), base::Logger(), root, clock);
    http::ServerOptions so;
    so.handler = srv->Handler();
    front = std::make_shared<http::Server>(io, std::move(so));
    controlclient::HTTPOptions ho;
    ho.in_process = true;
    ho.dial = [f = front](base::Context, std::string, std::string) -> http::Task<base::Result<http::ByteStreamPtr>> {
      auto [mine, theirs] = http::MakePipe(co_await asio::this_coro::executor);
      f->ServeConn(http::Conn{std::move(theirs), "127.0.0.1:1", "pipe"});
      co_return std::move(mine);
    };
    client = std::make_unique<controlclient::Client>(io.get_executor(), clock);
    client->Server = "http://control.test";
    client->HTTP = std::make_shared<controlclient::HTTPClient>(ho);
    client->Machine = controlproto::NewMachinePrivate();
    client->ServerKey = priv.Public();
    // The bare channel: the same WebSocket, Noise and HTTP/2 stack, its
    // pipe on a strand as the client's channel is (the client runs on a
    // strand of its own, and so do the streams it dials).
    bare = RunBare([this]() -> http::Task<std::unique_ptr<http::H2Client>> {
      auto [mine, theirs] = http::MakePipe(bareStrand);
      front->ServeConn(http::Conn{std::move(theirs), "127.0.0.1:2", "pipe"});
      auto ws = co_await ws::Handshake(std::move(mine), "control.test", "/ctrl/v1", {});
      if (!ws) std::abort();
      auto nc = co_await ctrlnoise::Client(base::Context::Background(), std::move(*ws), controlproto::NewMachinePrivate(),
                                           priv.Public(), ctrlnoise::HandshakeOptions{.clock = &clock});
      if (!nc) std::abort();
      auto h2 = std::make_unique<http::H2Client>(http::ByteStreamPtr(nc->release()),
                                                 http::ClientOptions{.scheme = "http"});
      co_return h2;
    }());
  }
  ~Fixture() {
    RunBare([this]() -> http::Task<void> {
      bare->Close();
      co_return;
    }());
    client.reset();
    root.Cancel();
    front->Close();
    srv.reset();
    work.reset();
    io.stop();
    loop.join();
  }
  template <class T>
  T Run(http::Task<T> t) {
    return asio::co_spawn(io, std::move(t), asio::use_future).get();
  }
  template <class T>
  T RunBare(http::Task<T> t) {
    return asio::co_spawn(bareStrand, std::move(t), asio::use_future).get();
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();  // lives for the whole program
  return *f;
}

void BM_ReportClient(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    if (!f.Run(f.client->Report(base::Context::Background(), controlproto::Report{}))) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportClient)->UseRealTime();

void BM_ReportBareH2(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto st = f.RunBare([&]() -> http::Task<int> {
      // Encoded per request, as the client does.
      const std::string body = controlproto::ToJSON(controlproto::Report{});
      http::Headers h;
      h.Set("Content-Type", "application/json");
      auto resp = co_await f.bare->Request("POST", "/report", "control", h, body);
      co_return resp ? resp->status : 0;
    }());
    if (st != 204) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportBareH2)->UseRealTime();

void BM_MapClient(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    std::size_t frames = 0;
    auto st = f.Run(f.client->Map(base::Context::Background(), {}, [&](controlproto::MapResponse m) {
      benchmark::DoNotOptimize(m);
      ++frames;
      return base::Ok();
    }));
    if (frames != 1001) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Map().size()));
}
BENCHMARK(BM_MapClient)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole map through the stream decoder alone, 16 KiB at a time.
void DecodeMap(const std::string& m) {
  controlproto::StreamDecoder dec;
  std::size_t frames = 0;
  for (std::size_t off = 0; off < m.size(); off += 16384) {
    if (!dec.Feed(std::string_view(m).substr(off, 16384))) std::abort();
    controlproto::MapResponse r;
    for (;;) {
      auto got = dec.Next(r);
      if (!got) std::abort();
      if (!*got) break;
      benchmark::DoNotOptimize(r);
      ++frames;
      r = {};
    }
  }
  if (frames != 1001) std::abort();
}

void BM_MapDecoderAlone(benchmark::State& state) {
  const std::string& m = Map();
  for (auto _ : state) DecodeMap(m);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.size()));
}
BENCHMARK(BM_MapDecoderAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same on the event-loop thread that runs the client: the decoded
// maps come from that thread's heap, as they do through Map, so the two
// differ only by what the client adds.
void BM_MapDecoderOnLoop(benchmark::State& state) {
  auto& f = F();
  const std::string& m = Map();
  for (auto _ : state) {
    f.Run([&]() -> http::Task<void> {
      DecodeMap(m);
      co_return;
    }());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.size()));
}
BENCHMARK(BM_MapDecoderOnLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr std::size_t kTunnelBytes = 64 << 20;

void BM_TunnelClient(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto ok = f.Run([&]() -> http::Task<bool> {
      auto t = co_await f.client->Tunnel(base::Context::Background());
      if (!t) co_return false;
      std::string chunk(64 * 1024, 'x');
      for (std::size_t sent = 0; sent < kTunnelBytes; sent += chunk.size()) {
        auto [ec, n] = co_await asio::async_write(**t, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
      }
      (*t)->Close();
      co_return true;
    }());
    if (!ok) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTunnelBytes));
}
BENCHMARK(BM_TunnelClient)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TunnelBareH2(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto ok = f.RunBare([&]() -> http::Task<bool> {
      auto body = std::make_shared<http::RequestBody>();
      auto reqCtx = base::Context::Background().WithCancel();
      // The head comes at once; the body is written after it.
      auto resp = co_await f.bare->Request(reqCtx, "POST", "/tunnel/server", "control", {}, {}, body);
      if (!resp || resp->status != 200) co_return false;
      std::string chunk(64 * 1024, 'x');
      for (std::size_t sent = 0; sent < kTunnelBytes; sent += chunk.size()) {
        if (!co_await body->Write(chunk)) co_return false;
      }
      body->Close();
      reqCtx.Cancel();
      co_return true;
    }());
    if (!ok) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTunnelBytes));
}
BENCHMARK(BM_TunnelBareH2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestramar

BENCHMARK_MAIN();
