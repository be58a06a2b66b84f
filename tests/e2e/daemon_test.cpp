// The daemon as a process in filter mode: start, stop on signals, log level
// and mode spelling, and a taken API address.

#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/mail.hpp"

namespace postwick::e2e {
namespace {

// The mode and level go in verbatim, so spellings such as "FILTER" reach the daemon as given;
// queue 0 and the lab's store address are fixed.
std::string config(const std::string& mode, const std::string& logLevel, const std::string& apiListen) {
  return "mode: " + mode + "\napi_listen: \"" + apiListen + "\"\nnfqueue_num: 0\nlog_level: " + logLevel +
         "\nredis:\n  addr: \"127.0.0.1:6379\"\n";
}

// Every test needs root and its own lab, with redis-server started before the daemon.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    POSTWICK_REQUIRE_ROOT();
    lab_ = std::make_unique<Lab>(testing::LabOptions{.prefix = "pwe2e"});
    lab_->StartRedis();
  }

  // True once the HTTP server answers (whatever the status).
  bool apiAnswers() const {
    // curl prints only the status code; "000" means no HTTP answer, and any other code counts as
    // answering.
    auto r = lab_->RunIn(lab_->Node(), {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                        "http://127.0.0.1:9090/health"},
                         std::chrono::seconds(5));
    return r.output != "000" && !r.output.empty();
  }

  std::unique_ptr<Lab> lab_;
};

// A first signal, an optional second sent straight after it, and the name expected in the record
// that reports the signal.
struct StopCase {
  const char* name;
  int first;
  int second;  // 0: none
  const char* signalName;
};

// Lets gtest print the case by its name.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class DaemonStopTest : public DaemonTest, public ::testing::WithParamInterface<StopCase> {};

// The stop sequence runs to its end in order, whichever signal starts it and
// even when a second signal follows at once.
TEST_P(DaemonStopTest, StopsCleanlyInOrder) {
  const StopCase& c = GetParam();
  auto d = lab_->StartDaemon(POSTWICK_BINARY, config("filter", "info", "127.0.0.1:9090"));
  ASSERT_TRUE(d->WaitForOutput("nfqueue filter running", std::chrono::seconds(20))) << d->Stdout() << d->Stderr();
  d->Signal(c.first);
  // Sent with no pause after the first.
  if (c.second) d->Signal(c.second);
  auto exit = d->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(exit) << d->Stdout();
  EXPECT_EQ(exit->signal, 0);
  EXPECT_EQ(exit->status, 0) << d->Stdout();

  auto recs = LogRecords(d->Stdout());
  auto received = FindRecord(recs, "shutdown signal received");
  auto stats = FindRecord(recs, "filter stats at shutdown");
  auto stopped = FindRecord(recs, "postwick stopped");
  ASSERT_TRUE(received && stats && stopped) << d->Stdout();
  EXPECT_LT(*received, *stats);
  EXPECT_LT(*stats, *stopped);
  // Stopped must be the final record; the message prints the last one to show what came after it.
  EXPECT_EQ(*stopped, recs.size() - 1) << "a line after the last one: " << recs.back().dump();
  EXPECT_EQ(recs[*received]["signal"], c.signalName);
  for (const char* counter : {"packets", "accepted", "dropped", "mail_from"})
    EXPECT_TRUE(recs[*stats][counter].is_number_integer()) << counter;
  size_t signalLines = 0;
  // A record without a message counts as a non-match.
  for (const auto& r : recs) signalLines += r.value("message", "") == "shutdown signal received";
  EXPECT_EQ(signalLines, 1u);
}

// The name field becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopTest,
                         ::testing::Values(StopCase{"sigterm", SIGTERM, 0, "terminated"},
                                           StopCase{"sigint", SIGINT, 0, "interrupt"},
                                           StopCase{"second_signal", SIGTERM, SIGTERM, "terminated"},
                                           StopCase{"interrupt_then_term", SIGINT, SIGTERM, "interrupt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// infoWritten says whether records at info level should appear at all.
struct LevelCase {
  const char* name;
  const char* mode;
  const char* logLevel;
  bool infoWritten;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class DaemonLevelTest : public DaemonTest, public ::testing::WithParamInterface<LevelCase> {};

// The mode is matched without regard to case; below the configured level
// nothing is written, the start and stop records included.
TEST_P(DaemonLevelTest, RunsFilterModeAndHonoursTheLevel) {
  const LevelCase& c = GetParam();
  auto d = lab_->StartDaemon(POSTWICK_BINARY, config(c.mode, c.logLevel, "127.0.0.1:9090"));
  // Waits on the API rather than on a log line, because at warn level the running line is never
  // written.
  ASSERT_TRUE(Eventually([&] { return apiAnswers(); }, std::chrono::seconds(20))) << d->Stdout() << d->Stderr();
  if (c.infoWritten) {
    ASSERT_TRUE(d->WaitForOutput("nfqueue filter running — forwarding SMTP packets", std::chrono::seconds(20)))
        << d->Stdout();
  }
  d->Signal(SIGTERM);
  auto exit = d->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << d->Stdout();

  auto recs = LogRecords(d->Stdout());
  EXPECT_EQ(FindRecord(recs, "postwick starting").has_value(), c.infoWritten);
  EXPECT_EQ(FindRecord(recs, "postwick stopped").has_value(), c.infoWritten);
  if (c.infoWritten) {
    auto start = FindRecord(recs, "postwick starting");
    // The starting record echoes the mode as written, upper case included.
    EXPECT_EQ(recs[*start]["mode"], c.mode);
    EXPECT_EQ(recs[*start]["api_listen"], "127.0.0.1:9090");
    EXPECT_EQ(recs[*FindRecord(recs, "nfqueue filter running — forwarding SMTP packets")]["queue"], 0);
  } else {
    // At warn level every record written is warn or error.
    for (const auto& r : recs) EXPECT_TRUE(r["level"] == "warn" || r["level"] == "error") << r.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, DaemonLevelTest,
                         ::testing::Values(LevelCase{"filter_info", "filter", "info", true},
                                           LevelCase{"upper_case_mode", "FILTER", "INFO", true},
                                           LevelCase{"warn_level", "filter", "warn", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// redis-server already holds 127.0.0.1:6379 in the node.
TEST_F(DaemonTest, TakenAPIAddressIsFatal) {
  // Binding the API to the address redis-server holds fails: the daemon exits 1 with a fatal
  // record carrying an error and never logs that it stopped.
  auto d = lab_->StartDaemon(POSTWICK_BINARY, config("filter", "info", Lab::kRedisAddr));
  auto exit = d->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(exit) << d->Stdout();
  EXPECT_EQ(exit->status, 1);
  auto recs = LogRecords(d->Stdout());
  auto fatal = FindRecord(recs, "API server failed");
  ASSERT_TRUE(fatal) << d->Stdout();
  EXPECT_EQ(recs[*fatal]["level"], "fatal");
  EXPECT_FALSE(recs[*fatal].value("error", "").empty());
  EXPECT_FALSE(FindRecord(recs, "postwick stopped"));
}

}  // namespace
}  // namespace postwick::e2e
