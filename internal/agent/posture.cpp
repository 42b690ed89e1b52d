// Measuring the device posture, and the task that measures it again.

#include "internal/agent/posture.h"

#include <boost/asio/this_coro.hpp>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "internal/agent/agent.h"
#include "platform/base/asio_context.h"
#include "platform/base/offload.h"

namespace kestramar::agent {
namespace {

// Splits on runs of spaces and tabs. The pieces are views into the line, so they hold only as long
// as its buffer is unchanged.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Trailing blanks leave i and j both at the end, and no empty field is added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The source of the last root mount of the table, or "".
std::string rootSource(const std::string& mountInfo) {
  std::ifstream in(mountInfo);
  if (!in) return {};
  std::string source;
  auto buf = std::make_unique<char[]>(kMaxMountInfoLine + 2);
  // A line too long for the buffer sets the stream's fail bit, which ends the loop and keeps the
  // source found so far.
  while (in.getline(buf.get(), static_cast<std::streamsize>(kMaxMountInfoLine + 2))) {
    const auto f = fields(std::string_view(buf.get()));
    if (f.size() <= 9 || f[4] != "/") continue;
    // The number of optional fields before the "-" varies, so the source is found from the
    // separator: with "-" at index 7, the type is at 8 and the source at 9.
    for (std::size_t i = 0; i + 2 < f.size(); ++i) {
      if (f[i] == "-") source = std::string(f[i + 2]);
    }
  }
  return source;
}

// A directory that cannot be opened gives an empty list, so a device without "slaves" simply has
// nothing below it.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos) continue;
    out.emplace_back(name);
  }
  // readdir promises no order; sorting makes the search visit devices in a fixed one.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<bool> rootEncrypted(const postureFiles& files) {
  const std::string source = rootSource(files.mountInfo);
  // An empty source, from a missing table or one without a root line, also ends here.
  if (!source.starts_with("/dev/")) return std::nullopt;
  const std::string path = files.devRoot + source;
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return std::nullopt;
  std::string_view device(real.get());
  // The resolved path's last part is the kernel's name: a link /dev/mapper/vg-root to ../dm-1
  // gives "dm-1".
  device = device.substr(device.rfind('/') + 1);
  return cryptBelow(files, device, 0);
}

bool cryptBelow(const postureFiles& files, std::string_view name, int depth) {
  // The root device is depth 0, so devices at depths 0 to 8 are examined. The limit also ends the
  // descent when a device lists itself below.
  if (depth > kMaxCryptDepth) return false;
  const std::string dir = files.sysBlock + "/" + std::string(name);
  {
    std::ifstream uuid(dir + "/dm/uuid");
    std::string text;
    if (uuid && std::getline(uuid, text) && text.starts_with("CRYPT-")) return true;
  }
  for (const auto& below : entries(dir + "/slaves")) {
    if (cryptBelow(files, below, depth + 1)) return true;
  }
  return false;
}

base::Task<void> Agent::postureLoop(base::Context ctx) {
  for (;;) {
    base::Status slept = co_await base::Sleep(ctx, *clock_, kPostureInterval);
    if (!slept) break;
    auto encrypted = co_await base::Offload(*pool_, [this] { return rootEncrypted(cfg.postureFrom); });
    if (!encrypted) break;  // the pool is stopping
    // An answer that cannot be told is stored as an absent diskEncryption, not as false, and
    // counts as a change if a value stood there before.
    controlproto::Posture now{.diskEncryption = *encrypted, .rooted = false};
    bool changed = false;
    {
      std::lock_guard lock(mu);
      changed = posture != now;
      if (changed) posture = now;
    }
    if (changed) reportCh->Notify();
    // Counted after the posture is stored and even when nothing changed, so whoever waits for the
    // count then sees that run's result.
    ++postureRuns_;
    noteChange();
  }
  if (auto hook = hooks_->postureEnd) {
    // Close may already have cancelled this task, and a cancelled task's
    // next wait throws at once: the hook runs with its cancellation reset.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await hook();
  }
}

void Agent::SetPosture(std::optional<controlproto::Posture> p) {
  {
    std::lock_guard lock(mu);
    // Absence is compared like any value: setting none twice wakes the reporter at most once.
    if (posture == p) return;
    posture = std::move(p);
  }
  reportCh->Notify();
}

}  // namespace kestramar::agent
