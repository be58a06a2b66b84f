#include "store/client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "store/pool.hpp"
#include "store/scripts.hpp"
#include "store/writer.hpp"

namespace postwick::store {
namespace {

// Reputation constants passed with every update.
constexpr double kRepDecayPerHour = 5;
constexpr double kRepBaseline = 50;
constexpr double kRepLower = 0;
constexpr double kRepUpper = 100;

// The top step of the cooldown ladder (60, 300, 900, 1800, 3600 seconds).
constexpr long long kMaxCooldownLevel = 4;

constexpr int64_t kDailyWindowSecs = 86400;

struct ScriptInfo {
  std::string_view text;
  std::string_view name;       // for messages about the script
  std::string_view loadError;  // context of a failed load in NewClient
  std::string_view loaded;     // info message after a successful load
};

// Indexed by Client::Script, in load order.
constexpr std::array<ScriptInfo, 5> kScripts{{
    {scripts::windowLimit, "window_limit", "load rate limit script", "loaded rate-limit lua script"},
    {scripts::checkCooldown, "check_cooldown", "load check cooldown script", "loaded check-cooldown lua script"},
    {scripts::recordRejection, "record_rejection", "load record rejection script",
     "loaded record-rejection lua script"},
    {scripts::imposeCooldown, "impose_cooldown", "load impose cooldown script", "loaded impose-cooldown lua script"},
    {scripts::reputation, "reputation", "load reputation script", "loaded reputation lua script"},
}};

}  // namespace

std::string FormatFloat(double v) {
  // Fixed notation without a precision is the shortest text that reads
  // back to v; the largest double needs 309 digits before the point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

Client::Client(std::unique_ptr<Pool> pool, Logger log, WallClock clock)
    : pool_(std::move(pool)), log_(std::move(log)), clock_(std::move(clock)) {}

Client::~Client() {
  if (writer_) writer_->Stop();
}

Result<std::unique_ptr<Client>> Client::NewClient(const std::string& addr, const std::string& password,
                                                  int64_t db, int64_t poolSize, Logger log, ClientOptions opts) {
  auto hostPort = ParseAddr(addr);
  if (!hostPort) return Fail(hostPort.error());
  PoolSettings ps;
  ps.host = hostPort->first;
  ps.port = hostPort->second;
  ps.password = password;
  ps.db = db;
  if (poolSize > 0) {
    ps.size = static_cast<size_t>(poolSize);
  } else {
    unsigned cores = std::thread::hardware_concurrency();
    ps.size = 10 * static_cast<size_t>(cores == 0 ? 1 : cores);
  }
  ps.connectTimeout = opts.ConnectTimeout;
  ps.readTimeout = opts.ReadTimeout;
  ps.writeTimeout = opts.WriteTimeout;
  ps.poolWait = opts.PoolWait;
  ps.breaker = BreakerSettings{.threshold = opts.BreakerThreshold,
                               .coolOff = opts.BreakerCoolOff,
                               .maxCoolOff = opts.BreakerMaxCoolOff,
                               .clock = opts.BreakerClock ? opts.BreakerClock : SystemMonoClock()};
  ps.log = log;
  if (!opts.Clock) opts.Clock = SystemWallClock();

  std::unique_ptr<Client> c(
      new Client(std::make_unique<Pool>(std::move(ps)), std::move(log), std::move(opts.Clock)));

  if (auto pong = c->pool_->Call({"PING"}); !pong) {
    c->pool_->Close();
    return Fail(Wrap("redis ping", pong.error()));
  }
  static_assert(kScripts.size() == std::tuple_size_v<decltype(c->shas_)>);
  for (size_t i = 0; i < kScripts.size(); ++i) {
    const ScriptInfo& info = kScripts[i];
    auto sha = c->pool_->Call({"SCRIPT", "LOAD", std::string(info.text)});
    if (sha && sha->type != Reply::Type::String) sha = Fail("unexpected reply to SCRIPT LOAD");
    if (!sha) {
      c->pool_->Close();
      return Fail(Wrap(info.loadError, sha.error()));
    }
    c->shas_[i] = sha->str;
    c->log_.Info(info.loaded, {{"sha", sha->str}});
  }
  if (opts.BackgroundWrites) c->writer_ = std::make_unique<Writer>(*c->pool_, c->log_, opts.WriteQueue, opts.WriteBatch);
  return c;
}

Status Client::Ping() {
  auto r = pool_->Call({"PING"});
  if (!r) return Fail(r.error());
  return {};
}

Result<Reply> Client::Call(const std::vector<std::string>& argv) { return pool_->Call(argv); }

Status Client::Close() {
  if (writer_) writer_->Stop();
  pool_->Close();
  return {};
}

void Client::Flush() {
  if (writer_) writer_->Flush();
}

bool Client::Available() const { return pool_->StoreBreaker().Available(); }

void Client::SetObservers(AvailabilityObserver* availability, DropObserver* drops) {
  pool_->StoreBreaker().SetObserver(availability);
  if (availability) availability->StoreAvailable(Available());
  if (writer_) writer_->SetObserver(drops);
}

int64_t Client::nowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

Command Client::scriptCommand(Script s, const std::string& key, const std::vector<std::string>& args) const {
  Command cmd;
  cmd.reserve(4 + args.size());
  cmd.push_back("EVALSHA");
  cmd.push_back(shas_[static_cast<size_t>(s)]);
  cmd.push_back("1");
  cmd.push_back(key);
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

Result<Reply> Client::pipelinedScript(const Result<std::vector<Reply>>& replies, size_t i, Script s,
                                      const std::string& key, const std::vector<std::string>& args) {
  if (!replies) return Fail(replies.error());
  const Reply& r = (*replies)[i];
  if (!r.IsError()) return r;
  if (r.AsError().Is(ErrorKind::NoScript)) return evalScript(s, key, args);
  return Fail(r.AsError());
}

Result<Reply> Client::evalScript(Script s, const std::string& key, const std::vector<std::string>& args) {
  const std::string& sha = shas_[static_cast<size_t>(s)];
  const Command cmd = scriptCommand(s, key, args);
  auto r = pool_->Call(cmd);
  if (r || !r.error().Is(ErrorKind::NoScript)) return r;

  // The server lost its script cache (restart or SCRIPT FLUSH). Loading the
  // same text gives the same digest, so load it again and run the call once more.
  const ScriptInfo& info = kScripts[static_cast<size_t>(s)];
  log_.Warn("redis lost lua script, loading it again", {{"script", info.name}, {"sha", sha}});
  auto loaded = pool_->Call({"SCRIPT", "LOAD", std::string(info.text)});
  if (!loaded) return Fail(loaded.error());
  if (loaded->type != Reply::Type::String || loaded->str != sha)
    return Fail(fmt::format("reload of {} script gave digest {:?}, want {}", info.name, loaded->str, sha));
  return pool_->Call(cmd);
}

Result<std::vector<long long>> Client::runIntScript(Script s, const std::string& key,
                                                    const std::vector<std::string>& args, size_t want) {
  return decodeInts(s, evalScript(s, key, args), want);
}

Result<std::vector<long long>> Client::decodeInts(Script s, const Result<Reply>& r, size_t want) const {
  if (!r) return Fail(r.error());
  std::string_view name = kScripts[static_cast<size_t>(s)].name;
  if (r->type != Reply::Type::Array || r->elements.size() != want)
    return Fail(fmt::format("unexpected reply from {} script: want a list of {} integers", name, want));
  std::vector<long long> out;
  out.reserve(want);
  for (const Reply& e : r->elements) {
    if (e.type != Reply::Type::Integer)
      return Fail(fmt::format("unexpected reply from {} script: want a list of {} integers", name, want));
    out.push_back(e.integer);
  }
  return out;
}

Result<RateLimitResult> Client::windowLimit(const std::string& key, int64_t windowSecs, int64_t limit,
                                            std::string_view sessionID, std::string_view uniqueID, LogField what,
                                            std::string_view operation) {
  // Whole seconds and the fraction apart: converting the nanosecond count
  // to double first would lose up to a few hundred nanoseconds.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
  double now = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  std::string member;
  member.reserve(sessionID.size() + 1 + uniqueID.size());
  member.append(sessionID).append(":").append(uniqueID);
  auto r = runIntScript(Script::WindowLimit, key,
                        {std::to_string(windowSecs), std::to_string(limit), FormatFloat(now), std::move(member)}, 2);
  if (!r) {
    log_.Error("redis lua script failed", {Err(r.error()), what, {"operation", operation}});
    return Fail(r.error());
  }
  return RateLimitResult{.Allowed = (*r)[0] == 1, .Count = (*r)[1]};
}

Result<RateLimitResult> Client::CheckWindowLimit(const std::string& key, int64_t windowSecs, int64_t limit,
                                                 std::string_view sessionID, std::string_view uniqueID) {
  return windowLimit(key, windowSecs, limit, sessionID, uniqueID, {"key", key}, "EVALSHA window_limit");
}

Result<RateLimitResult> Client::CheckIPRateLimit(std::string_view ip, int64_t windowSecs, int64_t limit,
                                                 std::string_view sessionID, std::string_view uniqueID) {
  return windowLimit(IPWindowKey(ip), windowSecs, limit, sessionID, uniqueID, {"ip", ip}, "EVALSHA ip_rate_limit");
}

Result<RateLimitResult> Client::CheckRateLimit(std::string_view customerID, int64_t windowSecs, int64_t limit,
                                               std::string_view sessionID, std::string_view uniqueID) {
  return windowLimit(CustomerWindowKey(customerID), windowSecs, limit, sessionID, uniqueID,
                     {"customer_id", customerID}, "EVALSHA rate_limit");
}

Result<RateLimitResult> Client::CheckDailyLimit(std::string_view customerID, int64_t limit,
                                                std::string_view sessionID, std::string_view uniqueID) {
  return windowLimit(CustomerDailyKey(customerID), kDailyWindowSecs, limit, sessionID, uniqueID,
                     {"customer_id", customerID}, "EVALSHA daily_limit");
}

Result<CooldownStatus> Client::CheckCooldown(std::string_view ip) {
  const std::string key = IPCooldownKey(ip);
  return cooldownOf(evalScript(Script::CheckCooldown, key, {std::to_string(nowSeconds())}), ip);
}

Result<CooldownStatus> Client::cooldownOf(const Result<Reply>& reply, std::string_view ip) {
  auto r = decodeInts(Script::CheckCooldown, reply, 3);
  if (!r) {
    log_.Error("redis check cooldown failed", {Err(r.error()), {"ip", ip}});
    return Fail(r.error());
  }
  if ((*r)[0] != 1) return CooldownStatus{};
  return CooldownStatus{.InCooldown = true, .Remaining = std::chrono::seconds((*r)[1])};
}

Result<RejectionResult> Client::escalate(Script s, std::string_view ip, std::string_view failMessage) {
  auto r = runIntScript(s, IPCooldownKey(ip), {std::to_string(nowSeconds())}, 3);
  if (!r) {
    log_.Error(failMessage, {Err(r.error()), {"ip", ip}});
    return Fail(r.error());
  }
  // The scripts keep the level on the ladder; a reply off it is held there too.
  return RejectionResult{.Escalated = (*r)[0] == 1,
                         .Level = std::clamp((*r)[1], 0LL, kMaxCooldownLevel),
                         .Duration = std::chrono::seconds((*r)[2])};
}

Result<RejectionResult> Client::RecordRejection(std::string_view ip) {
  return escalate(Script::RecordRejection, ip, "redis record rejection failed");
}

Result<RejectionResult> Client::ImposeCooldown(std::string_view ip) {
  return escalate(Script::ImposeCooldown, ip, "redis impose cooldown failed");
}

namespace {

std::vector<std::string> reputationArgs(int64_t now, double delta) {
  return {std::to_string(now),         FormatFloat(delta),      FormatFloat(kRepDecayPerHour),
          FormatFloat(kRepBaseline),   FormatFloat(kRepLower),  FormatFloat(kRepUpper)};
}

}  // namespace

Result<double> Client::decodeScore(const Result<Reply>& r, const std::string& key) {
  if (!r) {
    log_.Error("reputation touch failed", {Err(r.error()), {"key", key}});
    return Fail(r.error());
  }
  const std::string& text = r->str;
  double score = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), score);
  if (r->type != Reply::Type::String || text.empty() || ec != std::errc() || end != text.data() + text.size())
    return Fail(fmt::format("reputation score {:?} is not a number", text));
  // "nan" and "inf" read as numbers too, but no finite score is one of them.
  if (!std::isfinite(score)) return kRepBaseline;
  return score;
}

Result<double> Client::TouchReputation(const std::string& key, double delta) {
  return decodeScore(evalScript(Script::Reputation, key, reputationArgs(nowSeconds(), delta)), key);
}

std::pair<Result<double>, Result<double>> Client::GetReputationScores(const std::string& key1,
                                                                      const std::string& key2) {
  const std::vector<std::string> args = reputationArgs(nowSeconds(), 0);
  const std::vector<Command> cmds{scriptCommand(Script::Reputation, key1, args),
                                  scriptCommand(Script::Reputation, key2, args)};
  return scoresOf(pool_->Do(cmds), 0, key1, key2, args);
}

std::pair<Result<double>, Result<double>> Client::scoresOf(const Result<std::vector<Reply>>& replies, size_t first,
                                                           const std::string& key1, const std::string& key2,
                                                           const std::vector<std::string>& args) {
  Result<double> one = decodeScore(pipelinedScript(replies, first, Script::Reputation, key1, args), key1);
  Result<double> two = decodeScore(pipelinedScript(replies, first + 1, Script::Reputation, key2, args), key2);
  return {std::move(one), std::move(two)};
}

CustomerRecords Client::LookupCustomer(std::string_view customerID,
                                       const std::optional<std::pair<std::string, std::string>>& reputationKeys) {
  const std::string key = CustomerConfigKey(customerID);
  std::vector<Command> cmds{{"HGETALL", key}};
  std::vector<std::string> args;
  if (reputationKeys) {
    args = reputationArgs(nowSeconds(), 0);
    cmds.push_back(scriptCommand(Script::Reputation, reputationKeys->first, args));
    cmds.push_back(scriptCommand(Script::Reputation, reputationKeys->second, args));
  }
  auto replies = pool_->Do(cmds);
  Result<Reply> first = replies ? Result<Reply>((*replies)[0]) : Result<Reply>(Fail(replies.error()));
  if (first && first->IsError()) first = Fail(first->AsError());
  CustomerRecords out{.Config = customerConfigOf(std::move(first), key)};
  if (out.Config && reputationKeys) {
    out.Reputation = scoresOf(replies, 1, reputationKeys->first, reputationKeys->second, args);
  }
  return out;
}

Result<double> Client::GetReputationScore(const std::string& key) { return TouchReputation(key, 0); }

void Client::QueueReputation(std::span<const std::pair<std::string, double>> touches) {
  if (!writer_) {
    for (const auto& [key, delta] : touches) (void)TouchReputation(key, delta);
    return;
  }
  const int64_t now = nowSeconds();
  const std::string_view text = kScripts[static_cast<size_t>(Script::Reputation)].text;
  WriteOp op{.failMessage = "reputation touch failed"};
  for (const auto& [key, delta] : touches) {
    Command cmd{"EVAL", std::string(text), "1", key};
    for (std::string& arg : reputationArgs(now, delta)) cmd.push_back(std::move(arg));
    op.cmds.push_back(std::move(cmd));
  }
  writer_->Enqueue(std::move(op));
}

}  // namespace postwick::store
