/*
 * Turns log records into single JSON lines written to a file descriptor shared by a logger, its
 * copies and its children. With copies the logger and appends one more pre-encoded fixed field.
 * Log holds the Sink's output lock shared and updates the per-second fold table under its own
 * mutex. It then writes any pending summaries and then the line. Last takes the output lock
 * exclusively before it closes the sink.
 */
#include "common/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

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
  // JSON has no NaN or infinity, so such values are written as null.
  if (!std::isfinite(v)) return "null";
  return fmt::format("{}", v);
}

void appendLocalTime(std::string& out, time_t now) {
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  // tm_gmtoff is in seconds east of UTC. For example, 19800 gives +05:30, because 19800/3600 = 5
  // and 19800/60 % 60 = 30.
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
  // Loops because write may return a partial count. It retries on EINTR and gives up silently on
  // any other error, so a failing output never throws to the caller.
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
  // Only ASCII capitals are lowered. "fatal" is not accepted, so it cannot be chosen as the
  // minimum level.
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

// One line folded away this second: what its summary needs.
struct Logger::Fold {
  LogLevel level;
  // The logger's fixed fields and their keys, so that the summary carries the same members as the
  // folded line.
  std::string fixed;
  std::vector<std::string> fixedKeys;
  std::string message;
  uint64_t suppressed = 0;
};

// The output shared by a logger, its copies and its children.
struct Logger::Sink {
  int fd;
  LogLevel min;
  LogOptions opts;

  // Held shared while a line is written, exclusively by Last.
  std::shared_mutex outMu;
  bool closed = false;  // guarded by outMu

  // The lines seen in second foldSecond, keyed by level, fixed fields and message.
  std::mutex foldMu;
  int64_t foldSecond = INT64_MIN;                    // guarded by foldMu
  std::unordered_map<std::string, Fold> folds;       // guarded by foldMu
  std::atomic<int64_t> foldSecondSeen{INT64_MIN};   // foldSecond, for a lock-free look
};

namespace {

bool reservedKey(std::string_view key) { return key == "level" || key == "time" || key == "message"; }

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string encodeLine(LogLevel level, std::string_view fixed, const std::vector<std::string>& fixedKeys,
                       LogFields fields, time_t now, std::string_view message) {
  std::string line;
  line.reserve(160 + fixed.size());
  line += "{\"level\":\"";
  line += levelName(level);
  line += '"';
  line += fixed;
  // A record field is skipped when its key is reserved, is a fixed key, or appeared earlier in
  // fields. So the first of two record fields with the same key wins.
  for (auto f = fields.begin(); f != fields.end(); ++f) {
    const std::string& key = f->Key();
    if (reservedKey(key) || contains(fixedKeys, key) ||
        std::any_of(fields.begin(), f, [&](const LogField& earlier) { return earlier.Key() == key; }))
      continue;
    line += ',';
    AppendJSONString(line, key);
    line += ':';
    line += f->JSON();
  }
  line += ",\"time\":\"";
  appendLocalTime(line, now);
  line += "\",\"message\":";
  AppendJSONString(line, message);
  line += "}\n";
  return line;
}

// The summary keeps the folded line's level and fixed fields, and puts its message and count into
// two record fields.
std::string summaryLine(const auto& fold, time_t now) {
  return encodeLine(fold.level, fold.fixed, fold.fixedKeys,
                    {{"suppressed_message", fold.message}, {"suppressed_count", fold.suppressed}}, now,
                    fmt::format("suppressed {} similar lines", fold.suppressed));
}

// Summaries of the lines folded so far; their counts start again from zero.
void takeSummaries(auto& folds, time_t now, std::vector<std::string>& out) {
  // Entries stay in the table with a zero count, so a later repeat in the same second is still
  // recognised and counted.
  for (auto& [key, fold] : folds) {
    if (fold.suppressed == 0) continue;
    out.push_back(summaryLine(fold, now));
    fold.suppressed = 0;
  }
}

time_t secondsOf(std::chrono::system_clock::time_point t) {
  return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

Logger::Logger(int fd, LogLevel min, LogOptions opts) : sink_(std::make_shared<Sink>()) {
  sink_->fd = fd;
  sink_->min = min;
  sink_->opts = std::move(opts);
  // Calling an empty std::function throws, so a Clock left empty falls back to the system clock.
  if (!sink_->opts.Clock) sink_->opts.Clock = SystemWallClock();
}

Logger::Logger() = default;

Logger Logger::With(std::string_view key, std::string_view value) const {
  Logger child = *this;
  // A reserved or already fixed key leaves the child equal to its parent, so the first value set
  // for a key is kept.
  if (reservedKey(key) || contains(fixedKeys_, key)) return child;
  child.fixed_ += ',';
  AppendJSONString(child.fixed_, key);
  child.fixed_ += ':';
  AppendJSONString(child.fixed_, value);
  child.fixedKeys_.emplace_back(key);
  return child;
}

bool Logger::Enabled(LogLevel level) const {
  return sink_ && (level == LogLevel::Fatal || level >= sink_->min);
}

void Logger::Log(LogLevel level, std::string_view message, LogFields fields) const {
  if (!Enabled(level)) return;
  Sink& sink = *sink_;
  // The time is read once, so the second used for folding and the second printed on the line are
  // the same.
  const time_t now = secondsOf(sink.opts.Clock());
  // Shared mode lets many threads write at once. Last holds the lock exclusively, so this closed
  // test and the writes after it cannot race with closing.
  std::shared_lock out(sink.outMu);
  if (sink.closed) return;

  bool write = true;
  std::vector<std::string> summaries;
  const bool foldable = level == LogLevel::Warn || level == LogLevel::Error;
  // Debug and info lines enter only when the second differs from the last one seen. Their arrival
  // in a new second still reports the summaries of the previous second.
  if (sink.opts.FoldRepeats && (foldable || now != sink.foldSecondSeen.load(std::memory_order_relaxed))) {
    std::lock_guard lock(sink.foldMu);
    if (now != sink.foldSecond) {
      // A new second: report what the last one folded and start afresh.
      takeSummaries(sink.folds, now, summaries);
      sink.folds.clear();
      sink.foldSecond = now;
      sink.foldSecondSeen.store(now, std::memory_order_relaxed);
    }
    if (foldable) {
      std::string key;
      key.reserve(2 + fixed_.size() + message.size());
      // The key is the level digit, the encoded fixed fields, a NUL separator and the message.
      // Record fields are not part of it, so lines that differ only in record fields fold
      // together.
      key += static_cast<char>('0' + static_cast<int>(level));
      key += fixed_;
      key += '\0';
      key += message;
      if (auto it = sink.folds.find(key); it != sink.folds.end()) {
        ++it->second.suppressed;
        write = false;
      } else if (sink.folds.size() < sink.opts.FoldKeys) {
        sink.folds.emplace(std::move(key), Fold{level, fixed_, fixedKeys_, std::string(message)});
      }
    }
  }
  for (const auto& s : summaries) writeAll(sink.fd, s);
  if (write) writeAll(sink.fd, encodeLine(level, fixed_, fixedKeys_, fields, now, message));
}

void Logger::Flush() const {
  if (!sink_) return;
  Sink& sink = *sink_;
  const time_t now = secondsOf(sink.opts.Clock());
  std::shared_lock out(sink.outMu);
  if (sink.closed) return;
  std::vector<std::string> summaries;
  {
    std::lock_guard lock(sink.foldMu);
    takeSummaries(sink.folds, now, summaries);
  }
  for (const auto& s : summaries) writeAll(sink.fd, s);
}

void Logger::Last(LogLevel level, std::string_view message, LogFields fields) const {
  if (!sink_) return;
  Sink& sink = *sink_;
  const time_t now = secondsOf(sink.opts.Clock());
  std::unique_lock out(sink.outMu);
  if (sink.closed) return;
  std::vector<std::string> summaries;
  {
    std::lock_guard lock(sink.foldMu);
    takeSummaries(sink.folds, now, summaries);
  }
  for (const auto& s : summaries) writeAll(sink.fd, s);
  if (Enabled(level)) writeAll(sink.fd, encodeLine(level, fixed_, fixedKeys_, fields, now, message));
  // Set on the shared Sink, so copies and children of this logger stop writing too.
  sink.closed = true;
}

}  // namespace postwick
