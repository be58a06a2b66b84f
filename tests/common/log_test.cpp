/*
 * Exercises the JSON-lines logger against a pipe or file. The tests cover member order, level
 * filtering, escaping, time offsets, whole-line writes under threads, duplicate keys, folding of
 * repeated warnings and errors, and the final line. Captured owns a pipe whose write end the
 * Logger is given; Drain is called once all writes are done. StepClock feeds a hand-moved clock
 * through LogOptions, so fold windows close only when a test bumps its seconds. seen reduces each
 * drained line to a comparable tuple.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/strict_json.hpp"
#include "support/tempdir.hpp"

namespace postwick {
namespace {

// Captures what a Logger writes through a pipe.
class Captured {
 public:
  Captured() { EXPECT_EQ(pipe(fds_), 0); }
  ~Captured() {
    close(fds_[0]);
    // Drain closes the write end and sets it to -1, so the destructor closes it only when Drain
    // never ran.
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int Fd() const { return fds_[1]; }
  // The write end is closed first so that read returns 0 once the buffered bytes are consumed;
  // with it still open the loop would block forever.
  std::string Drain() {
    close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

TEST(Logger, MemberOrderFixedFieldsAndTypes) {
  Captured cap;
  Logger root(cap.Fd(), LogLevel::Debug);
  Logger log = root.With("component", "redis");
  // Millis turns 1500 microseconds into the JSON number 1.5, Err adds an error member holding the
  // message, and the non-ASCII dash must pass through unchanged.
  log.Warn("blocked customer — dropping SYN",
           {{"ip", "192.0.2.1"}, {"count", int64_t(3)}, {"ok", true}, Millis("took_ms", std::chrono::microseconds(1500)),
            Err(Error("boom"))});
  std::string line = cap.Drain();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The pattern pins the whole line: level, the With field, the call fields in order, error, a
  // second-resolution time ending in Z or a ±hh:mm offset, message last, and one trailing newline.
  std::regex shape(
      R"re(^\{"level":"warn","component":"redis","ip":"192\.0\.2\.1","count":3,"ok":true,"took_ms":1\.5,"error":"boom","time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})","message":"blocked customer — dropping SYN"\}
$)re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

// With a Warn minimum, debug and info are dropped. Fatal returns here and the test goes on, so it
// is only checked as a written line.
TEST(Logger, LevelsFilterButFatalAlwaysWrites) {
  Captured cap;
  Logger log(cap.Fd(), LogLevel::Warn);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  log.Fatal("f");
  std::string out = cap.Drain();
  EXPECT_EQ(out.find("\"message\":\"d\""), std::string::npos);
  EXPECT_EQ(out.find("\"message\":\"i\""), std::string::npos);
  for (const char* m : {"w", "e", "f"}) EXPECT_NE(out.find(std::string("\"message\":\"") + m + "\""), std::string::npos);
}

// Quote, backslash, newline and the control byte must all be escaped so the only newline is the
// terminator. After parsing, each of the two invalid trailing bytes reads back as U+FFFD.
TEST(Logger, HostileTextStaysOneValidJSONLine) {
  Captured cap;
  Logger log(cap.Fd(), LogLevel::Debug);
  std::string nasty = "a\"b\\c\nd\x01\xff\xc3";
  log.Info(nasty, {{"from", nasty}});
  std::string out = cap.Drain();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["message"], "a\"b\\c\nd\x01\xef\xbf\xbd\xef\xbf\xbd");
}

// The offset follows TZ after tzset. UTC gives a Z suffix; a zone with daylight saving gives
// +01:00 or +02:00 depending on the date, so either is accepted. TZ is unset at the end so later
// tests see the default zone.
TEST(Logger, UTCTimeEndsWithZ) {
  setenv("TZ", "UTC", 1);
  tzset();
  Captured cap;
  Logger log(cap.Fd(), LogLevel::Info);
  log.Info("x");
  auto j = nlohmann::json::parse(cap.Drain());
  std::string t = j["time"];
  EXPECT_EQ(t.back(), 'Z') << t;
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Captured cap2;
  Logger(cap2.Fd(), LogLevel::Info).Info("x");
  std::string t2 = nlohmann::json::parse(cap2.Drain())["time"];
  EXPECT_TRUE(t2.ends_with("+01:00") || t2.ends_with("+02:00")) << t2;
  unsetenv("TZ");
  tzset();
}

// Four threads write 25 padded lines each. Every line must parse on its own and the count must be
// exactly 4 × 25 = 100, so no line was split or merged.
TEST(Logger, ConcurrentLinesNeverInterleave) {
  Captured cap;
  Logger log(cap.Fd(), LogLevel::Info);
  std::string out;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) log.Info("line", {{"t", t}, {"pad", std::string(200, 'x')}});
      });
  }
  out = cap.Drain();
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
    EXPECT_TRUE(nlohmann::json::accept(out.substr(start, nl - start)));
  EXPECT_EQ(lines, 100u);
}

// Returns each newline-terminated line without its newline; text after the last newline is dropped
// and empty input gives none.
std::vector<std::string> splitLines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  return lines;
}

// The two asserts establish that DuplicateKey reports the first key repeated within one object, at
// any depth, before it is applied to logger output.
TEST(Logger, EveryKeyOnceFirstWins) {
  ASSERT_EQ(testing::DuplicateKey(R"({"a":{"b":1,"c":2},"d":[{"b":3}],"a":4})"), "a");
  ASSERT_EQ(testing::DuplicateKey(R"({"a":{"b":1,"b":2}})"), "b");

  Captured cap;
  // The first value of a key wins across With and call fields. The first component stays; level,
  // time and message keep the logger's own values; a call field already set by With, or repeated,
  // is dropped.
  Logger log = Logger(cap.Fd(), LogLevel::Debug)
                   .With("component", "policy")
                   .With("component", "filter")
                   .With("level", "fixed")
                   .With("message", "fixed")
                   .With("ip", "198.51.100.1");
  log.Warn("IP escalated to cooldown after repeated rate-limit trips",
           {{"level", int64_t(2)}, {"src_ip", "192.0.2.1"}, {"ip", "192.0.2.2"}, {"src_ip", "192.0.2.3"},
            {"time", "never"}, {"message", "other"}, {"trips", int64_t(5)}});
  std::string line = cap.Drain();
  EXPECT_EQ(testing::DuplicateKey(line), std::nullopt) << line;
  auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "component", "ip", "src_ip", "trips", "time", "message"}));
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["component"], "policy");
  EXPECT_EQ(j["ip"], "198.51.100.1");
  EXPECT_EQ(j["src_ip"], "192.0.2.1");
  EXPECT_NE(j["time"], "never");
  EXPECT_EQ(j["message"], "IP escalated to cooldown after repeated rate-limit trips");
}

// A clock the test moves by hand, in whole seconds.
struct StepClock {
  std::atomic<int64_t> secs{1'700'000'000};
  WallClock Clock() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs.load())); };
  }
};

// (level, component, message, suppressed_count or -1) of each line.
struct Seen {
  std::string level, component, message;
  int64_t suppressed;
  bool operator==(const Seen&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.level << "/" << s.component << "/" << s.message << "/" << s.suppressed;
  }
};

// A summary line must read "suppressed N similar lines" and carry the folded text in
// suppressed_message. That text becomes the compared message with N in suppressed, and a missing
// component becomes empty.
std::vector<Seen> seen(const std::string& out) {
  std::vector<Seen> got;
  for (const auto& line : splitLines(out)) {
    EXPECT_EQ(testing::DuplicateKey(line), std::nullopt) << line;
    auto j = nlohmann::json::parse(line);
    int64_t n = -1;
    if (j.contains("suppressed_count")) {
      n = j["suppressed_count"];
      EXPECT_EQ(j["message"], "suppressed " + std::to_string(n) + " similar lines");
    }
    got.push_back({j["level"], j.value("component", ""), j.value("suppressed_message", j["message"]), n});
  }
  return got;
}

TEST(Logger, RepeatedWarningsFoldPerSecond) {
  StepClock clock;
  Captured cap;
  Logger root(cap.Fd(), LogLevel::Debug, LogOptions{.Clock = clock.Clock(), .FoldRepeats = true});
  Logger filter = root.With("component", "filter");
  Logger redis = root.With("component", "redis");

  // Lines fold by level, component and message within one clock second. The first warn is written
  // and the next four are counted; redis and error are separate keys, so only the second error is
  // counted.
  for (int i = 0; i < 5; ++i) filter.Warn("refused SYN", {{"n", i}});
  for (int i = 0; i < 3; ++i) filter.Info("refused SYN");  // info lines are never folded
  redis.Warn("refused SYN");
  filter.Error("refused SYN");
  filter.Error("refused SYN");
  ++clock.secs;
  filter.Warn("refused SYN");  // the next second: the summaries come first
  ++clock.secs;
  root.Info("tick");  // nothing was folded in the last second
  filter.Warn("refused SYN");
  filter.Warn("refused SYN");
  filter.Warn("refused SYN");
  ++clock.secs;
  root.Info("tick");  // any line after the second ends brings the summary

  auto got = seen(cap.Drain());
  // 13 = six first-second lines + two summaries + warn, tick, warn, summary, tick.
  ASSERT_EQ(got.size(), 13u);
  const Seen warn{"warn", "filter", "refused SYN", -1};
  const Seen info{"info", "filter", "refused SYN", -1};
  const Seen tick{"info", "", "tick", -1};
  EXPECT_EQ(std::vector<Seen>(got.begin(), got.begin() + 6),
            (std::vector<Seen>{warn, info, info, info, {"warn", "redis", "refused SYN", -1},
                               {"error", "filter", "refused SYN", -1}}));
  // The two summaries of the first second, in either order.
  std::vector<Seen> summaries(got.begin() + 6, got.begin() + 8);
  // The two summaries come out in no fixed order, so they are sorted by level ("error" < "warn")
  // before comparing.
  std::sort(summaries.begin(), summaries.end(), [](auto& a, auto& b) { return a.level < b.level; });
  EXPECT_EQ(summaries, (std::vector<Seen>{{"error", "filter", "refused SYN", 1}, {"warn", "filter", "refused SYN", 4}}));
  EXPECT_EQ(std::vector<Seen>(got.begin() + 8, got.end()),
            (std::vector<Seen>{warn, tick, warn, {"warn", "filter", "refused SYN", 2}, tick}));
}

// With FoldKeys = 1, only a, seen first, gets a slot; b finds none and is written every time.
// Flush writes a's pending summary of 2 without the clock moving.
TEST(Logger, FoldingTracksABoundedNumberOfLines) {
  StepClock clock;
  Captured cap;
  Logger log(cap.Fd(), LogLevel::Debug, LogOptions{.Clock = clock.Clock(), .FoldRepeats = true, .FoldKeys = 1});
  for (int i = 0; i < 3; ++i) {
    log.Warn("a");
    log.Warn("b");  // not tracked: every one is written
  }
  log.Flush();
  auto got = seen(cap.Drain());
  EXPECT_EQ(got, (std::vector<Seen>{{"warn", "", "a", -1}, {"warn", "", "b", -1}, {"warn", "", "b", -1},
                                    {"warn", "", "b", -1}, {"warn", "", "a", 2}}));
}

// Last first writes pending summaries, then its own line, then silences every logger sharing the
// root, With children and copies included. Later Error, Fatal, Warn, Flush and a second Last write
// nothing. With a Warn minimum the info line itself is filtered but still ends output.
TEST(Logger, LastLineEndsTheOutput) {
  for (LogLevel min : {LogLevel::Info, LogLevel::Warn}) {
    SCOPED_TRACE(static_cast<int>(min));
    StepClock clock;
    Captured cap;
    Logger root(cap.Fd(), min, LogOptions{.Clock = clock.Clock(), .FoldRepeats = true});
    Logger api = root.With("component", "api");
    Logger copy = root;
    for (int i = 0; i < 3; ++i) api.Warn("slow");
    root.Last(LogLevel::Info, "postwick stopped");
    api.Error("late");
    copy.Fatal("late");
    ++clock.secs;
    api.Warn("slow");
    root.Flush();
    root.Last(LogLevel::Info, "again");

    std::vector<Seen> want{{"warn", "api", "slow", -1}, {"warn", "api", "slow", 2}};
    if (min == LogLevel::Info) want.push_back({"info", "", "postwick stopped", -1});
    EXPECT_EQ(seen(cap.Drain()), want);
  }
}

TEST(Logger, NothingFollowsTheLastLineWhateverTheThreads) {
  // A file, not a pipe: the writers must never wait for a reader.
  testing::TempDir dir;
  const std::string path = dir.Write("log", "");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Logger log(fd, LogLevel::Info, LogOptions{.FoldRepeats = true});
  std::atomic<int> written{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 3; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          // A fresh With child per call; its lines must stop too once Last runs on the parent.
          log.With("component", "c" + std::to_string(t)).Info("busy", {{"i", i}});
          log.Warn("busy " + std::to_string(i % 7));
          ++written;
        }
      });
    while (written < 300) std::this_thread::yield();
    log.Last(LogLevel::Info, "postwick stopped");
  }
  ::close(fd);
  std::ifstream in(path);
  std::string last;
  // The final line in the file must be Last's, so no writer's line got in after it.
  for (std::string line; std::getline(in, line);) last = line;
  EXPECT_EQ(nlohmann::json::parse(last)["message"], "postwick stopped");
}

}  // namespace
}  // namespace postwick
