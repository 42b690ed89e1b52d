// km-policyc: compiles one organisation and prints what the compiler makes
// of it, for debugging policies and for sizing the compiler.
//
//   km-policyc [options] FIXTURE.json
//   km-policyc [options] --synth DEVICES[,RULES[,SEED]] [--uuid]
//
// Options:
//   --at TIME      the moment to compile at (RFC 3339); default: now
//   --device ID    only this device's map (repeatable)
//   --maps         the maps, one line per section and list entry (default)
//   --json         the maps as one JSON line each
//   --verdicts     the verdicts (addresses needed, availability, entry,
//                  DNS answers, sign-in)
//   --diff FILE    the messages that take each map of FIXTURE to the map
//                  of the same device in FILE, as sent on a map stream
//   --stats        sizes and timings of the access computation and of
//                  compiling every map
//   --uuid         synthetic ids in UUID form instead of readable names

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/controlproto/delta.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/time.h"
#include "internal/policy/access.h"
#include "internal/policy/compiler.h"
#include "internal/policy/fixture.h"
#include "internal/policy/report.h"
#include "internal/policy/synth.h"

namespace {

using namespace kestramar;
using policy::TimePoint;

constexpr const char* kUsage =
    "usage: km-policyc [--at TIME] [--device ID]... [--maps|--json|--verdicts|--stats] [--diff FILE]\n"
    "                  (FIXTURE.json | --synth DEVICES[,RULES[,SEED]] [--uuid])\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  return 1;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

base::Result<std::shared_ptr<policy::OrgState>> LoadPath(const std::string& path) {
  std::string text;
  if (!ReadFile(path, text)) return base::Fail("cannot read " + path);
  auto s = policy::LoadFixture(text);
  if (!s) return base::Fail(s.error().Wrap(path));
  return s;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

int Stats(const policy::OrgState& s, TimePoint now) {
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  std::shared_ptr<policy::Access> acc = policy::computeAccess(s, now);
  auto t1 = clock::now();
  policy::Compiled c = policy::Compile(s, now, nullptr);
  auto t2 = clock::now();
  std::size_t bytes = 0, peers = 0, rules = 0, max_peers = 0;
  std::string max_id;
  for (const auto& [id, nm] : c.maps) {
    bytes += controlproto::ToJSON(nm).size();
    peers += nm.peers.size();
    rules += nm.filter.rules.size();
    if (nm.peers.size() > max_peers) max_peers = nm.peers.size(), max_id = nm.self.name + " " + id;
  }
  std::printf("devices %zu\nrules %zu\nresources %zu\nflows %zu\n", s.DeviceCount(), s.access_rules().size(),
              s.apps().size(), acc->flows.size());
  std::printf("access %.1f ms\ncompile-all %.1f ms (access included)\n", Ms(t1 - t0), Ms(t2 - t1));
  std::printf("maps %zu, %zu JSON bytes, %zu peers, %zu filter rules\n", c.maps.size(), bytes, peers, rules);
  std::printf("most peers %zu (%s)\nnext %s\n", max_peers, max_id.c_str(),
              c.next ? controlproto::FormatTime(*c.next).c_str() : "none");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fixture, diff_path, synth;
  std::string mode = "maps";
  std::vector<std::string> devices;
  std::optional<TimePoint> at;
  bool uuid = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--at") {
      const char* v = value();
      if (!v) return Usage();
      auto t = controlproto::ParseTime(v);
      if (!t) return Fail(t.error().message());
      at = *t;
    } else if (a == "--device") {
      const char* v = value();
      if (!v) return Usage();
      devices.emplace_back(v);
    } else if (a == "--diff") {
      const char* v = value();
      if (!v) return Usage();
      diff_path = v;
    } else if (a == "--synth") {
      const char* v = value();
      if (!v) return Usage();
      synth = v;
    } else if (a == "--uuid") {
      uuid = true;
    } else if (a == "--maps" || a == "--json" || a == "--verdicts" || a == "--stats") {
      mode = a.substr(2);
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (fixture.empty()) {
      fixture = a;
    } else {
      return Usage();
    }
  }
  if (fixture.empty() == synth.empty()) return Usage();
  const TimePoint now = at ? *at : std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());

  std::shared_ptr<policy::OrgState> s;
  if (!synth.empty()) {
    policy::SynthOptions opt;
    int n = 0, r = 0;
    unsigned long long seed = 1;
    int got = std::sscanf(synth.c_str(), "%d,%d,%llu", &n, &r, &seed);
    if (got < 1 || n <= 0) return Usage();
    opt.devices = n;
    opt.rules = got >= 2 ? r : n / 10;
    opt.seed = seed;
    opt.uuid_ids = uuid;
    opt.now = now;
    try {
      s = policy::BuildSnapshot(policy::Synthesize(opt).rows);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  } else {
    auto loaded = LoadPath(fixture);
    if (!loaded) return Fail(loaded.error().message());
    s = *loaded;
  }
  const std::vector<std::string>* ids = devices.empty() ? nullptr : &devices;

  if (!diff_path.empty()) {
    auto other = LoadPath(diff_path);
    if (!other) return Fail(other.error().message());
    policy::Compiled before = policy::Compile(*s, now, ids);
    policy::Compiled after = policy::Compile(**other, now, ids);
    for (const auto& [id, nm] : after.maps) {
      auto it = before.maps.find(id);
      auto msg = controlproto::Diff(it == before.maps.end() ? nullptr : &it->second, nm);
      if (msg) std::printf("%s %s\n", id.c_str(), controlproto::ToJSON(*msg).c_str());
    }
    for (const auto& [id, nm] : before.maps) {
      if (!after.maps.count(id)) std::printf("%s removed\n", id.c_str());
    }
    return 0;
  }
  if (mode == "stats") return Stats(*s, now);
  if (mode == "verdicts") {
    std::fputs(policy::RenderVerdicts(*s, now).c_str(), stdout);
    return 0;
  }
  if (mode == "json") {
    policy::Compiled c = policy::Compile(*s, now, ids);
    for (const auto& [id, nm] : c.maps) std::printf("%s %s\n", id.c_str(), controlproto::ToJSON(nm).c_str());
    return 0;
  }
  std::fputs(policy::RenderMaps(*s, now, ids).c_str(), stdout);
  return 0;
}
