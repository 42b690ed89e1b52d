#pragma once
// The process logger: one key=value text line per record.
//
//   time=2026-12-15T03:55:26.123Z level=INFO msg=starting product=Kestramar
//
// A Logger is a cheap value (a shared sink plus attributes); components
// derive child loggers with With() or Component(). There is no global logger.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::base {

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "info", "warn", "error" in any letter case; otherwise
// "invalid log level %q".
Result<LogLevel> ParseLogLevel(std::string_view name);
std::string_view LogLevelName(LogLevel level);  // "DEBUG", "INFO", ...

struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  LogAttr(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, const Failure& f) : key(k), value(f.message()) {}

  std::string key;
  std::string value;
};

// Where finished lines go. Write is called with one complete line
// (without its line feed) and must be safe to call from many threads.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes lines to a file descriptor (standard error by default).
class FdLogSink final : public LogSink {
 public:
  explicit FdLogSink(int fd = 2) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
  std::mutex mu_;
};

// Keeps lines in memory, for tests.
class MemoryLogSink final : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  Logger(std::shared_ptr<LogSink> sink, LogLevel min_level,
         std::shared_ptr<const Clock> clock = nullptr);

  Logger With(std::initializer_list<LogAttr> attrs) const;
  Logger Component(std::string_view name) const { return With({{"component", name}}); }

  bool Enabled(LogLevel level) const { return sink_ && level >= min_level_; }
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kError, msg, attrs); }

  // A line-oriented adapter for another component's log output: every line
  // given to the returned function becomes one record at `level`.
  std::function<void(std::string_view)> LineAdapter(LogLevel level) const;

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel min_level_ = LogLevel::kInfo;
  std::shared_ptr<const Clock> clock_;
  std::string prefix_attrs_;  // pre-formatted " key=value" pairs
};

// The record's time in RFC 3339 with milliseconds and the local zone.
std::string FormatLogTime(TimePoint t);

}  // namespace kestramar::base
