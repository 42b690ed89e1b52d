// acmedns_zone_server: the challenge zone server over a real database of
// external zones, for dnsperf (bench/acmedns.sh). Not the server.
//
//   acmedns_zone_server [--listen 127.0.0.1:5300] [--zones N] [--values K]
//                       [--known FILE] [--outside FILE] [--unbound FILE] [--threads N]
//                       [--reads together|each]
//
// Makes N zones with the labels "lbl000000".., presents K challenge values
// for each, and serves "acme.access.example.test" on the process's runtime
// (its loop threads and worker pool sized by the processors it may use, or
// N loop threads with --threads). The labels of one trip to the pool are
// read in one read transaction; --reads each reads them one statement
// each, as separate reads (for comparison).
// --known writes one "LABEL.acme.access.example.test TXT" line per zone,
// --outside as many names outside the zone, and --unbound the unbound
// server settings that answer the same names the same way from local data.
// Prints "listening ADDRESS" once serving; ends on SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/domain_fixture.h"
#include "internal/acmedns/server.h"
#include "platform/base/clock.h"
#include "platform/http/runtime.h"
#include "internal/core/certificates.h"

using namespace kestramar;

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:5300", known, outside, unbound;
  int zones = 1000, values = 2;
  unsigned threads = 0;
  std::string reads = "together";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--listen") listen = argv[i + 1];
    else if (flag == "--zones") zones = std::atoi(argv[i + 1]);
    else if (flag == "--values") values = std::atoi(argv[i + 1]);
    else if (flag == "--known") known = argv[i + 1];
    else if (flag == "--outside") outside = argv[i + 1];
    else if (flag == "--unbound") unbound = argv[i + 1];
    else if (flag == "--threads") threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (flag == "--reads") reads = argv[i + 1];
    else {
      std::fprintf(stderr, "acmedns_zone_server: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  // Signals are taken by sigwait below, never by a thread started later.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  bench::DomainFixture f("km-acmedns-bench");
  bench::Check(f.svc->EnsureInstance(base::Context::Background()));
  f.InsertOrg("org-1", "Org", "org");
  const std::string zone = "acme.access.example.test";
  std::ofstream known_out, outside_out, unbound_out;
  if (!known.empty()) known_out.open(known);
  if (!outside.empty()) outside_out.open(outside);
  if (!unbound.empty()) unbound_out.open(unbound);
  for (int i = 0; i < zones; ++i) {
    const std::string label = fmt::format("lbl{:06}", i);
    f.Exec("INSERT INTO external_zones (id, org_id, zone, txt_token, verification_status, created_at, updated_at, "
           "acme_label, acme_delegated) VALUES (?1, 'org-1', ?2, 't', 'verified', 1, 1, ?1, 1)",
           {label, fmt::format("zone{}.example.net", i)});
    const std::string name = label + "." + zone;
    known_out << name << " TXT\n";
    outside_out << fmt::format("host{}.example.org A\n", i);
    unbound_out << fmt::format("  local-data: '{}. 10 IN TXT \"{}\"'\n", name, label);
    for (int v = 0; v < values; ++v) {
      const std::string value = fmt::format("{:043}", i * 16 + v);  // the length of a DNS-01 digest
      f.svc->Certificates().SetACMEChallenge(label, value, true);
      unbound_out << fmt::format("  local-data: '{}. 10 IN TXT \"{}\"'\n", name, value);
    }
  }
  known_out.close();
  outside_out.close();
  unbound_out.close();
  f.svc->Certificates().ACMEDNS = true;

  http::Runtime runtime(threads);
  base::SystemClock clock;
  acmedns::Server server(runtime.io(), runtime.pool(), clock, base::Logger());
  core::Service* svc = f.svc.get();
  server.Zone = [svc] { return svc->Certificates().ACMEZoneShared(); };
  server.Answers = [svc](const base::Context& ctx, const std::string& label) { return svc->Certificates().ACMEAnswer(ctx, label); };
  if (reads == "together") {
    server.AnswersTogether = [svc](const base::Context& ctx, std::span<const std::string_view> labels,
                                   std::span<acmedns::LabelAnswer> out) { svc->Certificates().ACMEAnswers(ctx, labels, out); };
  }
  server.Address = listen;
  if (auto started = server.Start(base::Context::Background()); !started) {
    std::fprintf(stderr, "acmedns_zone_server: %s\n", started.error().message().c_str());
    return 1;
  }
  const std::string bound = server.Addr();
  std::printf("listening %s (zone %s, %u loop threads, %d zones, reads %s)\n", bound.c_str(),
              svc->Certificates().ACMEZone().c_str(), runtime.IoThreads(), zones, reads.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Close();
  return 0;
}
