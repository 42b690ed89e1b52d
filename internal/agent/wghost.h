#pragma once
// Hosting of plain WireGuard devices: a gateway carries clients that cannot
// run an agent (phones, routers) as nested nodes. The map's WireGuard
// service lists the devices; for each the host keeps one nested Agent with
// its own state directory ("wireguard/<id>" under the host's), whose engine
// exchanges packets through an in-process pipe with the device's tunnel on
// the one shared WireGuard listener.
//
// A device task per device creates its nested node, points it at the
// host's server, enrols it with the device's single-use token, starts it
// when the client shows activity and stops it again once idle. Nested
// nodes are created, enrolled, started and stopped on their device task,
// never under the hosting agent's mutex; the tasks run on the host's own
// task group.
//
// Locks: the hosting agent's `mu`, then a device's `mu`, then the nested
// agent's `mu`. `srvMu` and `pruneMu` are taken alone.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/controlproto/proto.h"
#include "internal/dataplane/engine.h"
#include "internal/dataplane/wglisten.h"
#include "internal/localapi/wireguard.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/task_group.h"
#include "platform/base/wakeup.h"

namespace kestramar::agent {

class Agent;
struct Config;
struct wgHost;

// The default idle time after which a nested node stops.
inline constexpr std::chrono::seconds kWGIdleDefault{900};
// Enrolment back-off, also the spacing of retries of a failed creation.
inline constexpr std::chrono::seconds kWGBackoffStart{1};
inline constexpr std::chrono::seconds kWGBackoffCap{60};
inline constexpr std::chrono::seconds kWGEnrollTimeout{30};
// A running node's report goes out at least this often.
inline constexpr std::chrono::seconds kWGReportEvery{60};
inline constexpr std::chrono::hours kWGPruneEvery{1};
inline constexpr std::chrono::hours kWGKeepState{24 * 30};
// At most this many enrolments of one host run at once; a task over the
// limit tries at its next pass.
inline constexpr int kWGMaxEnrolling = 16;

// The SHA-256 of the token as 64 lower-case hex digits: what a nested node
// keeps of the token it enrolled with (the token itself is never stored).
std::string enrollHash(std::string_view token);
// Whether an id can name a state directory: not empty, not "." or "..",
// neither "/" nor "\".
bool validWGID(std::string_view id);
// The device task's tick: a quarter of the idle time within 100 ms .. 5 s.
std::chrono::nanoseconds wgTickPeriod(std::chrono::nanoseconds idle);

// The packet channel between a device's tunnel and its nested node's
// engine. fromClient queues a packet for the engine and never blocks (a
// full queue or a closed pipe drops it); setClient sets where the engine's
// packets go; forEngine is what the nested node's Config carries.
class wgPipe {
 public:
  virtual ~wgPipe() = default;
  virtual void fromClient(std::span<const std::uint8_t> packet) = 0;
  virtual void setClient(dataplane::WGSendFunc send) = 0;
  virtual void close() = 0;
  virtual std::shared_ptr<dataplane::Pipe> forEngine() = 0;
};

// How a host makes the pipes and the nested nodes (tests replace both).
struct wgSeams {
  std::function<base::Result<std::shared_ptr<wgPipe>>()> pipe;
  std::function<base::Result<std::unique_ptr<Agent>>(Config)> nested;
  // Tests: told after each pass of a device task, once its next tick is armed.
  std::function<void(const std::string& id)> passed;
};
// The real ones.
wgSeams defaultWGSeams();

// A completion signal: fired once, seen by every waiter.
class wgDone {
 public:
  explicit wgDone(boost::asio::any_io_executor ex) : w_(ex) {}
  void fire();
  bool fired() const { return fired_.load(); }
  base::Task<void> wait();
  // Ok once fired; the context's failure when it ended first.
  base::Task<base::Status> wait(base::Context ctx);
  // For threads off the executor.
  void block();

 private:
  base::Wakeup w_;
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// One hosted device.
struct wgHosted : std::enable_shared_from_this<wgHosted> {
  wgHosted(wgHost& h, std::string id, std::shared_ptr<wgPipe> pipe, base::Context ctx,
           boost::asio::any_io_executor ex);

  wgHost& h;
  const std::string id;
  std::shared_ptr<wgPipe> pipe;
  base::Context ctx;  // cancelled to end the task
  void cancel() const { ctx.Cancel(); }
  std::shared_ptr<wgDone> done;
  // One signal for the task: a wake, a change or a tick; `woken` tells a
  // wake from the others.
  base::Wakeup signal;
  std::atomic<bool> woken{false};
  std::atomic<bool> running{false};
  // The host's sync pass that last found the device in the map (the
  // host's own, under the hosting agent's mutex).
  std::uint64_t listedIn = 0;

  std::mutex mu;  // guards the three below
  controlproto::WireGuardDevice dev;
  std::shared_ptr<Agent> agent;
  std::string err;

  controlproto::WireGuardDevice config();
  void setErr(const base::Status& st);
  void setErr(std::string text);
  void attach(dataplane::WGListener& ln);
  void fromClient(std::span<std::uint8_t> packet);
  void wake();
  void changed();
  // `self` keeps the entry alive from the task's creation to its end: the
  // task may start only after the host has let go of the entry.
  base::Task<void> run(std::shared_ptr<wgHosted> self, std::shared_ptr<wgDone> prev);
  localapi::WireGuardDeviceStatus status();
  controlproto::WireGuardLeg leg();

 private:
  // The parts of one pass; each reads its own state from `t`.
  struct taskState;
  base::Task<void> pass(taskState& t, bool wakePass);
  base::Task<void> enroll(taskState& t, const std::string& token);
  base::Task<void> closeNested();
};

// The host: one per hosting agent, while its map lists the service.
struct wgHost {
  wgHost(Agent& a, std::shared_ptr<wgDone> prev);
  ~wgHost();

  Agent& a;
  std::string addr;
  std::string err;
  std::atomic<std::shared_ptr<dataplane::WGListener>> ln;
  // By id; unordered: the status sorts by name, and a map's sync looks up
  // every listed device.
  std::unordered_map<std::string, std::shared_ptr<wgHosted>> devs;
  std::map<std::string, std::shared_ptr<wgDone>> gone;
  std::shared_ptr<wgDone> prev;
  std::atomic<int> wg{0};
  std::uint64_t syncs = 0;  // sync passes made
  base::TimePoint pruned{};
  std::mutex srvMu;
  std::string server;
  std::string ca;
  controlproto::MachineKey key;

  std::atomic<int> enrolling{0};
  wgSeams seams;
  std::unique_ptr<base::TaskGroup> group;
  // Fired when `wg` drops to zero.
  base::Wakeup allEnded;

  void listen(const std::string& address);
  void sync(const std::vector<controlproto::WireGuardDevice>& devices);
  void prune();
  dataplane::WGStats stats(const std::string& id);
  // Stops every device and hands the listener's close to the waiting task;
  // gives the signal fired once every device task has ended.
  std::shared_ptr<wgDone> stop();

  void logLine(std::string_view line) const;
  const base::Clock& clock() const;
  std::chrono::nanoseconds idle() const;
  std::string stateDir() const;
  // Closes a listener off the executor.
  void closeListener(std::shared_ptr<dataplane::WGListener> l);
  void taskEnded();
};

}  // namespace kestramar::agent
