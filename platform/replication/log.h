#pragma once
// How the replication component reports what happens while it runs: a
// structured log handler, so that its owner can look at records (for
// example to remember the last error) before they reach the process log.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/logger.h"

namespace kestramar::replication {

struct LogRecord {
  base::TimePoint time{};
  base::LogLevel level = base::LogLevel::kInfo;
  std::string message{};
  std::vector<base::LogAttr> attrs{};  // the record's own attributes, in order
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(const base::Context& ctx, base::LogLevel level) const = 0;
  virtual base::Status Handle(const base::Context& ctx, const LogRecord& record) = 0;
  // A handler that adds these attributes to every record it passes on.
  virtual std::shared_ptr<LogHandler> WithAttrs(std::vector<base::LogAttr> attrs) const = 0;
  // A handler that puts the keys of later attributes under "name.".
  virtual std::shared_ptr<LogHandler> WithGroup(std::string_view name) const = 0;
};

// A handler that writes through a process logger.
std::shared_ptr<LogHandler> NewLoggerHandler(base::Logger logger);

// The component's side: builds records and hands enabled ones to a handler
// (none: records are dropped).
class Log {
 public:
  explicit Log(std::shared_ptr<LogHandler> handler = nullptr) : handler_(std::move(handler)) {}
  void Emit(base::LogLevel level, std::string_view msg, std::initializer_list<base::LogAttr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<base::LogAttr> attrs = {}) const { Emit(base::LogLevel::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<base::LogAttr> attrs = {}) const { Emit(base::LogLevel::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<base::LogAttr> attrs = {}) const { Emit(base::LogLevel::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<base::LogAttr> attrs = {}) const { Emit(base::LogLevel::kError, msg, attrs); }

 private:
  std::shared_ptr<LogHandler> handler_;
};

}  // namespace kestramar::replication
