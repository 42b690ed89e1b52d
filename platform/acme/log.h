#pragma once
// How the ACME client and the certificate manager report what they do.
//
// One function receives every record: a level, a message and fields. The
// owner decides where records go (the server feeds them into its own log).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestramar::acme {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

struct LogField {
  std::string key;
  std::string value;
};

using LogFunc = std::function<void(LogLevel, std::string_view message, const std::vector<LogField>& fields)>;

inline void Emit(const LogFunc& log, LogLevel level, std::string_view message, std::vector<LogField> fields = {}) {
  if (log) log(level, message, fields);
}

}  // namespace kestramar::acme
