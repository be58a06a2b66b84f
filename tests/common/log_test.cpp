#include "common/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

namespace postwick {
namespace {

// Captures what a Logger writes through a pipe.
class Captured {
 public:
  Captured() { EXPECT_EQ(pipe(fds_), 0); }
  ~Captured() {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int Fd() const { return fds_[1]; }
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
  log.Warn("blocked customer — dropping SYN",
           {{"ip", "192.0.2.1"}, {"count", int64_t(3)}, {"ok", true}, Millis("took_ms", std::chrono::microseconds(1500)),
            Err(Error("boom"))});
  std::string line = cap.Drain();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  std::regex shape(
      R"re(^\{"level":"warn","component":"redis","ip":"192\.0\.2\.1","count":3,"ok":true,"took_ms":1\.5,"error":"boom","time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})","message":"blocked customer — dropping SYN"\}
$)re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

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

}  // namespace
}  // namespace postwick
