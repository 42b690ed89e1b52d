#include "platform/replication/log.h"

namespace kestramar::replication {
namespace {

class LoggerHandler final : public LogHandler {
 public:
  LoggerHandler(base::Logger logger, std::string group) : logger_(std::move(logger)), group_(std::move(group)) {}

  bool Enabled(const base::Context&, base::LogLevel level) const override { return logger_.Enabled(level); }

  base::Status Handle(const base::Context&, const LogRecord& record) override {
    base::Logger l = logger_;
    for (const auto& a : record.attrs) l = l.With({base::LogAttr(group_ + a.key, a.value)});
    l.Log(record.level, record.message);
    return base::Ok();
  }

  std::shared_ptr<LogHandler> WithAttrs(std::vector<base::LogAttr> attrs) const override {
    base::Logger l = logger_;
    for (const auto& a : attrs) l = l.With({base::LogAttr(group_ + a.key, a.value)});
    return std::make_shared<LoggerHandler>(std::move(l), group_);
  }

  std::shared_ptr<LogHandler> WithGroup(std::string_view name) const override {
    if (name.empty()) return std::make_shared<LoggerHandler>(logger_, group_);
    return std::make_shared<LoggerHandler>(logger_, group_ + std::string(name) + ".");
  }

 private:
  base::Logger logger_;
  std::string group_;
};

}  // namespace

std::shared_ptr<LogHandler> NewLoggerHandler(base::Logger logger) {
  return std::make_shared<LoggerHandler>(std::move(logger), "");
}

void Log::Emit(base::LogLevel level, std::string_view msg, std::initializer_list<base::LogAttr> attrs) const {
  if (!handler_) return;
  const auto ctx = base::Context::Background();
  if (!handler_->Enabled(ctx, level)) return;
  LogRecord rec{.time = std::chrono::system_clock::now(), .level = level, .message = std::string(msg),
                .attrs = std::vector<base::LogAttr>(attrs)};
  base::IgnoreFailure(handler_->Handle(ctx, rec), "a record that cannot be written has nowhere else to go");
}

}  // namespace kestramar::replication
