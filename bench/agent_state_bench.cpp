// The node's state file with a 10,000-peer map: encoding and writing it
// beside the map's own JSON encoding and a plain write of the same bytes,
// the copy a delayed save takes under the agent lock, and reading the file
// back beside decoding the map's JSON.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <random>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/state.h"
#include "internal/controlproto/json.h"
#include "bench/agent_peers.h"

namespace kestramar::agent {
namespace {

using controlproto::Netmap;
using namespace bench;

const persisted& State() {
  static const persisted st = [] {
    std::mt19937_64 rng(1);
    Netmap m;
    m.org = {Hex(rng, 16), "acme", "Acme Corporation"};
    m.self = MakePeer(rng, 100000);
    m.status.state = "active";
    for (int i = 0; i < 10000; ++i) m.peers.push_back(MakePeer(rng, i));
    persisted s;
    s.Server = "https://ctl.example.com";
    s.ServerKey = controlproto::MachineKey::FromBytes(RandomKey(rng));
    s.Machine = controlproto::NewMachinePrivate();
    s.NodeKey = "privkey:" + Hex(rng, 64);
    s.Device = controlproto::DeviceInfo{.id = "dev", .name = "host", .addresses = m.self.addresses};
    s.WantRunning = true;
    s.Netmap = std::make_shared<const Netmap>(std::move(m));
    s.HostAddrs["ctl.example.com"] = {netip::Addr::V4(192, 0, 2, 1)};
    return s;
  }();
  return st;
}

const std::string& Dir() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("km-state-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void PlainWrite(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// The yardstick: the map's own JSON and a plain write of it.
void BM_MapToJSONAndPlainWrite(benchmark::State& s) {
  const persisted& st = State();
  for (auto _ : s) {
    std::string text = controlproto::ToJSON(*st.Netmap);
    PlainWrite(Dir() + "/plain.json", text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MapToJSONAndPlainWrite)->Unit(benchmark::kMillisecond);

void BM_MapToJSON(benchmark::State& s) {
  const persisted& st = State();
  for (auto _ : s) benchmark::DoNotOptimize(controlproto::ToJSON(*st.Netmap));
}
BENCHMARK(BM_MapToJSON)->Unit(benchmark::kMillisecond);

// The state file's text, written with a plain write: what encoding costs
// beyond the map's JSON.
void BM_EncodeStateAndPlainWrite(benchmark::State& s) {
  const persisted& st = State();
  for (auto _ : s) {
    std::string text = EncodeState(st);
    PlainWrite(Dir() + "/plain2.json", text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeStateAndPlainWrite)->Unit(benchmark::kMillisecond);

// A whole save: the text, a fresh temporary file, its sync, the rename and
// the directory's sync.
void BM_EncodeStateAndSave(benchmark::State& s) {
  const persisted& st = State();
  for (auto _ : s) {
    std::string text = EncodeState(st);
    if (!WriteStateFile(Dir(), text)) std::abort();
  }
}
BENCHMARK(BM_EncodeStateAndSave)->Unit(benchmark::kMillisecond);

// What a delayed save does under the agent lock: copy the state.
void BM_DelayedSaveCopyUnderLock(benchmark::State& s) {
  const persisted& st = State();
  std::mutex mu;
  for (auto _ : s) {
    std::lock_guard lock(mu);
    persisted copy = st;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DelayedSaveCopyUnderLock)->Unit(benchmark::kMicrosecond);

// The yardstick of reading: the map's JSON decoded.
void BM_MapFromJSON(benchmark::State& s) {
  const std::string text = controlproto::ToJSON(*State().Netmap);
  for (auto _ : s) {
    Netmap m;
    if (!controlproto::FromJSON(text, m)) std::abort();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MapFromJSON)->Unit(benchmark::kMillisecond);

void BM_DecodeState(benchmark::State& s) {
  const std::string text = EncodeState(State());
  for (auto _ : s) {
    auto st = DecodeState(text);
    if (!st) std::abort();
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_DecodeState)->Unit(benchmark::kMillisecond);

// New over the file: read, decode, the client, and the save New makes.
void BM_NewOverTheFile(benchmark::State& s) {
  if (!WriteStateFile(Dir(), EncodeState(State()))) std::abort();
  boost::asio::io_context io;
  base::WorkerPool pool(1);
  for (auto _ : s) {
    Config c;
    c.StateDir = Dir();
    c.Executor = io.get_executor();
    c.Pool = &pool;
    c.Posture = controlproto::Posture{};
    auto a = Agent::New(std::move(c));
    if (!a) std::abort();
    s.PauseTiming();
    a->reset();
    s.ResumeTiming();
  }
}
BENCHMARK(BM_NewOverTheFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestramar::agent

BENCHMARK_MAIN();
