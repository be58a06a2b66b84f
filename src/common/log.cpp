#include "common/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "common/json.hpp"

namespace postwick {

namespace {

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Fatal: return "fatal";
  }
  return "info";
}

std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  return fmt::format("{}", v);
}

void appendLocalTime(std::string& out) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

void writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  return std::nullopt;
}

LogField::LogField(std::string_view key, std::string_view value) : key_(key) {
  AppendJSONString(json_, value);
}

LogField::LogField(std::string_view key, double value) : key_(key), json_(jsonNumber(value)) {}

LogField Err(const Error& err) { return LogField("error", err.Message()); }
LogField Err(std::string_view message) { return LogField("error", message); }

LogField Millis(std::string_view key, std::chrono::nanoseconds d) {
  return LogField(key, static_cast<double>(d.count()) / 1e6);
}

Logger::Logger(int fd, LogLevel min) : sink_(std::make_shared<Sink>(Sink{fd, min})) {}

Logger::Logger() = default;

Logger Logger::With(std::string_view key, std::string_view value) const {
  Logger child = *this;
  child.fixed_ += ',';
  AppendJSONString(child.fixed_, key);
  child.fixed_ += ':';
  AppendJSONString(child.fixed_, value);
  return child;
}

bool Logger::Enabled(LogLevel level) const {
  return sink_ && (level == LogLevel::Fatal || level >= sink_->min);
}

void Logger::Log(LogLevel level, std::string_view message, LogFields fields) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(160 + fixed_.size());
  line += "{\"level\":\"";
  line += levelName(level);
  line += '"';
  line += fixed_;
  for (const auto& f : fields) {
    line += ',';
    AppendJSONString(line, f.Key());
    line += ':';
    line += f.JSON();
  }
  line += ",\"time\":\"";
  appendLocalTime(line);
  line += "\",\"message\":";
  AppendJSONString(line, message);
  line += "}\n";
  writeAll(sink_->fd, line);
}

}  // namespace postwick
