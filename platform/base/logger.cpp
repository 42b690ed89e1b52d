/*
 * Turns log calls into one-line key=value records and hands each to a sink. Log checks the level,
 * builds time, level and msg, then appends the pairs inherited through With and those of the call
 * itself, so records always have the same order. Logger copies share one sink, and each sink
 * guards its state with its own mutex.
 */
#include "platform/base/logger.h"

#include <ctime>
#include <fmt/format.h>
#include <unistd.h>

#include "platform/base/encoding.h"

namespace kestramar::base {
namespace {

// The leading space lets a pair follow whatever is already in `out`. Key and value are quoted
// independently, so x=y as a value is written "x=y" and can't be read as another pair.
void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += NeedsQuoting(key) ? Quote(key) : std::string(key);
  out += '=';
  out += NeedsQuoting(value) ? Quote(value) : std::string(value);
}

}  // namespace

Result<LogLevel> ParseLogLevel(std::string_view name) {
  const std::string lower = ToLower(name);
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "warn") return LogLevel::kWarn;
  if (lower == "error") return LogLevel::kError;
  // Quotes the caller's spelling, not the lowered copy used for matching.
  return Fail("invalid log level " + Quote(name));
}

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

void FdLogSink::Write(std::string_view line) {
  std::string buf(line);
  buf += '\n';
  // Held across the whole loop: after a partial write, another thread's line in this sink can't
  // land between the two halves.
  std::lock_guard lock(mu_);
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void MemoryLogSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLogSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel min_level, std::shared_ptr<const Clock> clock)
    : sink_(std::move(sink)), min_level_(min_level), clock_(std::move(clock)) {
  if (!clock_) clock_ = std::make_shared<SystemClock>();
}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  Logger child = *this;
  // Pairs are formatted once here, after those inherited from the parent; Log later copies the
  // text as it stands.
  for (const auto& a : attrs) AppendPair(child.prefix_attrs_, a.key, a.value);
  return child;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  // Must come first: a default-constructed Logger has neither sink nor clock, and Enabled is false
  // without a sink.
  if (!Enabled(level)) return;
  std::string line = "time=" + FormatLogTime(clock_->Now());
  line += " level=";
  line += LogLevelName(level);
  AppendPair(line, "msg", msg);
  line += prefix_attrs_;
  for (const auto& a : attrs) AppendPair(line, a.key, a.value);
  sink_->Write(line);
}

std::function<void(std::string_view)> Logger::LineAdapter(LogLevel level) const {
  // Captures a copy of the logger, so the function stays valid after this Logger is gone.
  return [logger = *this, level](std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    logger.Log(level, line);
  };
}

std::string FormatLogTime(TimePoint t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so times before 1970 borrow a second: -1 ms becomes second -1
  // and fraction 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    // The sign is taken off before splitting, as / and % would both give negative parts: -12600
    // seconds is -210 minutes, written -03:30.
    long off = tm.tm_gmtoff / 60;
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, zone);
}

}  // namespace kestramar::base
