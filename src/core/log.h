// Structured logging on one writer: text lines
// (time=... level=INFO msg="..." key=value) or JSON lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/time.h"

namespace zorv {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
enum class LogFormat { kText, kJson };

struct LogAttr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::chrono::nanoseconds, Time>;

  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, double v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const Time& v) : key(std::move(k)), value(v) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  LogAttr(std::string k, I v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
  template <typename Rep, typename Period>
  LogAttr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  // An error's message.
  LogAttr(std::string k, const std::exception_ptr& e);
  LogAttr(std::string k, const std::exception& e) : key(std::move(k)), value(std::string(e.what())) {}

  std::string key;
  Value value;
};

using LogAttrs = std::initializer_list<LogAttr>;

class Logger {
 public:
  // Writes to out, which must outlive every copy of the logger.
  Logger(std::ostream& out, LogLevel level, LogFormat format);
  // A logger that writes nothing.
  static Logger discard();

  bool enabled(LogLevel level) const;
  void log(LogLevel level, std::string_view msg, LogAttrs attrs = {}) const;
  void debug(std::string_view msg, LogAttrs attrs = {}) const { log(LogLevel::kDebug, msg, attrs); }
  void info(std::string_view msg, LogAttrs attrs = {}) const { log(LogLevel::kInfo, msg, attrs); }
  void warn(std::string_view msg, LogAttrs attrs = {}) const { log(LogLevel::kWarn, msg, attrs); }
  void error(std::string_view msg, LogAttrs attrs = {}) const { log(LogLevel::kError, msg, attrs); }

  // A logger that adds attrs to every record.
  Logger with(LogAttrs attrs) const;

 private:
  struct Sink {
    std::mutex mu;
    std::ostream* out = nullptr;
  };
  Logger() = default;
  std::shared_ptr<Sink> sink_;
  LogLevel level_ = LogLevel::kInfo;
  LogFormat format_ = LogFormat::kText;
  std::vector<LogAttr> fixed_;
};

// Parses "debug", "info", "warn", "error" in any letter case; throws Error
// "invalid log level <quoted name>" quoting the value as given.
LogLevel parseLogLevel(std::string_view text);
// "text" or "json" in any letter case; else "invalid log format <quoted name>".
LogFormat parseLogFormat(std::string_view text);

}  // namespace zorv
