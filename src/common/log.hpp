#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace postwick {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

// "debug", "info", "warn", "error" in any letter case.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

// One member of a log record, its value already encoded as JSON.
class LogField {
 public:
  LogField(std::string_view key, std::string_view value);
  LogField(std::string_view key, const char* value) : LogField(key, std::string_view(value)) {}
  LogField(std::string_view key, const std::string& value) : LogField(key, std::string_view(value)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  LogField(std::string_view key, T value) : key_(key), json_(std::to_string(value)) {}
  LogField(std::string_view key, bool value) : key_(key), json_(value ? "true" : "false") {}
  LogField(std::string_view key, double value);

  const std::string& Key() const { return key_; }
  const std::string& JSON() const { return json_; }

 private:
  std::string key_;
  std::string json_;
};

// "error" with the error's message.
LogField Err(const Error& err);
LogField Err(std::string_view message);
// A duration as milliseconds (a JSON number that may carry a fraction).
LogField Millis(std::string_view key, std::chrono::nanoseconds d);

using LogFields = std::initializer_list<LogField>;

// How a Logger's output reads the time and treats repeated lines.
struct LogOptions {
  // Source of the "time" member, and of the seconds that repeats are folded by.
  WallClock Clock = SystemWallClock();
  // Folds repeated warn and error lines: of the lines with the same level,
  // fixed fields and message, only the first of each second is written; the
  // others are counted, and once that second is over one line "suppressed N
  // similar lines" at the same level reports them, with the same fixed fields,
  // "suppressed_message" and "suppressed_count". Debug and info lines are
  // never folded.
  bool FoldRepeats = false;
  // Distinct lines tracked per second; lines beyond these are written unfolded.
  size_t FoldKeys = 1024;
};

// A JSON-lines logger. Members in order: "level", the fixed fields, the
// record's fields, "time" (local RFC 3339 at whole seconds), "message". A key
// appears once per line: a fixed field or record field whose key is already
// on the line ("level", "time", "message", an earlier fixed or record field)
// is left out. Copies and children share the output; every line is one
// write(2), so a Logger may be used from any number of threads at once.
class Logger {
 public:
  // Writes to fd; records below min are dropped ("fatal" is always written).
  Logger(int fd, LogLevel min, LogOptions opts = {});
  // A logger that writes nothing.
  Logger();

  // A child with one more fixed field, such as ("component", "redis").
  Logger With(std::string_view key, std::string_view value) const;

  bool Enabled(LogLevel level) const;
  void Log(LogLevel level, std::string_view message, LogFields fields = {}) const;

  void Debug(std::string_view m, LogFields f = {}) const { Log(LogLevel::Debug, m, f); }
  void Info(std::string_view m, LogFields f = {}) const { Log(LogLevel::Info, m, f); }
  void Warn(std::string_view m, LogFields f = {}) const { Log(LogLevel::Warn, m, f); }
  void Error(std::string_view m, LogFields f = {}) const { Log(LogLevel::Error, m, f); }
  // Writes the record; ending the process is the caller's business.
  void Fatal(std::string_view m, LogFields f = {}) const { Log(LogLevel::Fatal, m, f); }

  // Writes the summaries of folded lines now, whether or not their second is over.
  void Flush() const;
  // Ends the output: writes the pending summaries and then this record (when
  // its level is enabled) as the last line. Every later record of this
  // logger, its copies and its children is dropped.
  void Last(LogLevel level, std::string_view message, LogFields fields = {}) const;

 private:
  struct Sink;
  struct Fold;

  std::shared_ptr<Sink> sink_;
  std::string fixed_;                   // pre-encoded ,"key":"value" members
  std::vector<std::string> fixedKeys_;  // their keys
};

}  // namespace postwick
