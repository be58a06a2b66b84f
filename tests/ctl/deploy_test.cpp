// The shipped dashboard and alert rules: the dashboard is valid JSON over the
// daemon's metrics; the rules pass promtool, and each alert expression,
// evaluated by promtool on synthetic series, selects what it should.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace postwick::ctl {
namespace {

// Ends with a slash so file names can be appended directly.
const std::string kDeploy = std::string(POSTWICK_SOURCE_DIR) + "/deploy/";

// A missing file yields an empty string, which the JSON parse then reports as discarded.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// command -v exits 0 only when promtool is on PATH.
bool havePromtool() { return testing::Run({"sh", "-c", "command -v promtool"}).status == 0; }

// Panel ids must be unique across all panels, rows included. Every non-row panel needs at least
// one target, and all target expressions are joined so that each metric name is searched for as a
// substring of the whole.
TEST(DeployTest, DashboardCoversTheMetrics) {
  auto dash = nlohmann::json::parse(readFile(kDeploy + "grafana-dashboard.json"), nullptr, false);
  ASSERT_FALSE(dash.is_discarded());
  ASSERT_TRUE(dash["panels"].is_array());
  std::set<int> ids;
  std::string exprs;
  for (const auto& p : dash["panels"]) {
    // insert reports false in second when the id was already seen.
    EXPECT_TRUE(ids.insert(p["id"].get<int>()).second) << "duplicate panel id " << p["id"];
    // Row panels only group others and are not required to carry targets.
    if (p["type"] == "row") continue;
    ASSERT_FALSE(p["targets"].empty()) << p["title"];
    for (const auto& t : p["targets"]) exprs += t["expr"].get<std::string>() + "\n";
  }
  for (const char* metric :
       {"postwick_connections_total", "postwick_connections_active", "postwick_mail_from_total",
        "postwick_rate_limit_trips_total", "postwick_proxy_bytes_total", "postwick_cooldown_rejects_total",
        "postwick_upstream_rejections_total", "postwick_verdict_errors_total", "postwick_encrypted_sessions_total",
        "postwick_verdict_overload_total", "postwick_store_available", "postwick_tracked_connections",
        "postwick_queue_overruns_total"})
    EXPECT_NE(exprs.find(metric), std::string::npos) << metric;
}

// Checks the rules file's syntax and expressions as promtool parses them.
TEST(DeployTest, AlertRulesPassPromtool) {
  if (!havePromtool()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  auto r = testing::Run({"promtool", "check", "rules", kDeploy + "prometheus-alerts.yaml"});
  EXPECT_EQ(r.status, 0) << r.output;
}

// Each alert's expression, read from the rules file, evaluated by promtool
// on series where exactly the expected ones must be selected.
TEST(DeployTest, AlertExpressionsSelectTheTroubledSeries) {
  if (!havePromtool()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  // Maps each alert name to its expression across all groups; a name repeated later overwrites the
  // earlier one.
  std::map<std::string, std::string> expr;
  for (const auto& group : YAML::LoadFile(kDeploy + "prometheus-alerts.yaml")["groups"])
    for (const auto& rule : group["rules"]) expr[rule["alert"].as<std::string>()] = rule["expr"].as<std::string>();

  // Node n1 is in trouble; n2 is healthy. Customer c1 trips a limit every
  // minute, c2 tripped once.
  const std::string troubled = R"(
      - series: 'up{job="postwick",instance="n1"}'
        values: '0x40'
      - series: 'up{job="postwick",instance="n2"}'
        values: '1x40'
      - series: 'probe_success{job="postwick_health",instance="n1"}'
        values: '0x40'
      - series: 'probe_success{job="postwick_health",instance="n2"}'
        values: '1x40'
      - series: 'postwick_store_available{instance="n1"}'
        values: '0x40'
      - series: 'postwick_store_available{instance="n2"}'
        values: '1x40'
      - series: 'postwick_verdict_overload_total{instance="n1"}'
        values: '0+6x40'
      - series: 'postwick_verdict_overload_total{instance="n2"}'
        values: '3x40'
      - series: 'postwick_rate_limit_trips_total{customer_id="c1",instance="n1"}'
        values: '0+1x40'
      - series: 'postwick_rate_limit_trips_total{customer_id="c2",instance="n2"}'
        values: '0 1x40'
)";
  // Kill switch on: every attempt blocked, none admitted.
  const std::string killed = R"(
      - series: 'postwick_connections_total{customer_id="c1",result="blocked",instance="n1"}'
        values: '0+12x40'
      - series: 'postwick_connections_total{customer_id="c1",result="forwarded",instance="n1"}'
        values: '50x40'
)";
  // A blocked customer beside normal traffic.
  const std::string oneBlocked = killed + R"(
      - series: 'postwick_connections_total{customer_id="c2",result="forwarded",instance="n2"}'
        values: '0+30x40'
)";
  // expected is appended right after "exp_samples:", so it is either a newline with an indented
  // list or " []" for no sample.
  struct Case {
    std::string alert;
    std::string series;
    std::string expected;  // exp_samples, or "[]"
  };
  // Evaluated at 30 minutes on one-minute steps. '0+6x40' rises by 6 each minute, so 0.1 is that
  // rise per second; the kill-switch value of 0.2 comes likewise from 12 a minute. '0 1x40' gives
  // c2 a single trip, which must not select it. With c2 forwarding beside c1's blocks, the
  // kill-switch alert selects nothing.
  const std::vector<Case> cases{
      {"PostwickNodeDown", troubled, "\n          - labels: 'up{job=\"postwick\",instance=\"n1\"}'\n            value: 0"},
      {"PostwickHealthFailing", troubled,
       "\n          - labels: 'probe_success{job=\"postwick_health\",instance=\"n1\"}'\n            value: 0"},
      {"PostwickStoreUnavailable", troubled,
       "\n          - labels: 'postwick_store_available{instance=\"n1\"}'\n            value: 0"},
      {"PostwickVerdictOverload", troubled, "\n          - labels: '{instance=\"n1\"}'\n            value: 0.1"},
      {"PostwickCustomerTrippingLimits", troubled, "\n          - labels: '{customer_id=\"c1\"}'\n            value: 10"},
      {"PostwickKillSwitchOn", killed, "\n          - labels: '{}'\n            value: 0.2"},
      {"PostwickKillSwitchOn", oneBlocked, " []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alert);
    ASSERT_TRUE(expr.count(c.alert)) << "no rule " << c.alert;
    testing::TempDir dir;
    // dump() writes a double-quoted, escaped string, which YAML reads as a double-quoted scalar,
    // so an expression spanning lines or holding quotes stays intact.
    nlohmann::json quoted = expr[c.alert];  // a JSON string is a valid YAML scalar
    // The series block begins with a newline and is already indented to sit under input_series;
    // the 1m interval sets the step that the x40 notation repeats.
    std::string test = "evaluation_interval: 1m\n"
                       "tests:\n"
                       "  - interval: 1m\n"
                       "    input_series:" +
                       c.series +
                       "    promql_expr_test:\n"
                       "      - expr: " +
                       quoted.dump() +
                       "\n"
                       "        eval_time: 30m\n"
                       "        exp_samples:" +
                       c.expected + "\n";
    // Each case writes its file into its own temp dir.
    auto path = dir.Write("alerts_test.yaml", test);
    auto r = testing::Run({"promtool", "test", "rules", path});
    // promtool exits 0 only when the selected samples match exactly in labels and values; the
    // generated file is printed on failure.
    EXPECT_EQ(r.status, 0) << test << r.output;
  }
}

}  // namespace
}  // namespace postwick::ctl
