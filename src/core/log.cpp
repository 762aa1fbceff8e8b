#include "core/log.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

namespace zorv {

LogAttr::LogAttr(std::string k, const std::exception_ptr& e) : key(std::move(k)), value(messageOf(e)) {}

Logger::Logger(std::ostream& out, LogLevel level, LogFormat format)
    : sink_(std::make_shared<Sink>()), level_(level), format_(format) {
  sink_->out = &out;
}

Logger Logger::discard() { return Logger(); }

bool Logger::enabled(LogLevel level) const { return sink_ && static_cast<int>(level) >= static_cast<int>(level_); }

Logger Logger::with(LogAttrs attrs) const {
  Logger l = *this;
  l.fixed_.insert(l.fixed_.end(), attrs.begin(), attrs.end());
  return l;
}

namespace {

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

// Text values are quoted only when a reader could not split them otherwise.
std::string textValue(std::string_view s) {
  bool needs = s.empty() || !isValidUtf8(s);
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) needs = true;
  }
  return needs ? quote(s) : std::string(s);
}

std::string textForm(const LogAttr::Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return textValue(s); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return formatDuration(d); }
    std::string operator()(const Time& t) const { return t.rfc3339(); }
  };
  return std::visit(Visitor{}, v);
}

Json jsonForm(const LogAttr::Value& v) {
  struct Visitor {
    Json operator()(const std::string& s) const { return s; }
    Json operator()(std::int64_t i) const { return i; }
    Json operator()(std::uint64_t i) const { return i; }
    Json operator()(double d) const { return d; }
    Json operator()(bool b) const { return b; }
    Json operator()(std::chrono::nanoseconds d) const { return d.count(); }
    Json operator()(const Time& t) const { return t.rfc3339(); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

void Logger::log(LogLevel level, std::string_view msg, LogAttrs attrs) const {
  if (!enabled(level)) return;
  Time now = Time::now();
  std::string line;
  if (format_ == LogFormat::kJson) {
    Json j;
    j["time"] = now.rfc3339();
    j["level"] = levelName(level);
    j["msg"] = std::string(msg);
    for (const auto& a : fixed_) j[a.key] = jsonForm(a.value);
    for (const auto& a : attrs) j[a.key] = jsonForm(a.value);
    line = dumpJson(j);
  } else {
    line = fmt::format("time={} level={} msg={}", now.rfc3339Millis(), levelName(level), textValue(msg));
    for (const auto& a : fixed_) line += " " + a.key + "=" + textForm(a.value);
    for (const auto& a : attrs) line += " " + a.key + "=" + textForm(a.value);
  }
  line += '\n';
  std::lock_guard lock(sink_->mu);
  sink_->out->write(line.data(), static_cast<std::streamsize>(line.size()));
  sink_->out->flush();
}

LogLevel parseLogLevel(std::string_view text) {
  std::string l = toLowerAscii(text);
  if (l == "debug") return LogLevel::kDebug;
  if (l == "info") return LogLevel::kInfo;
  if (l == "warn") return LogLevel::kWarn;
  if (l == "error") return LogLevel::kError;
  throw Error("invalid log level " + quote(text));
}

LogFormat parseLogFormat(std::string_view text) {
  std::string l = toLowerAscii(text);
  if (l == "json") return LogFormat::kJson;
  if (l == "text") return LogFormat::kText;
  throw Error("invalid log format " + quote(text));
}

}  // namespace zorv
