/*
 * Wraps a connection pool to a Redis server and runs the store's Lua scripts through it for window
 * rate limits, IP cooldowns, reputation scores and customer lookups. NewClient must succeed first:
 * it pings the server, loads the six scripts with SCRIPT LOAD, keeps their digests in shas_ and,
 * when asked, starts a background Writer. Each check builds an EVALSHA command with scriptCommand
 * and runs it through evalScript, which reloads a script the server has lost and retries once,
 * then decodes the reply into a typed result. Pipelined lookups send several commands in one
 * pool_->Do and decode each reply on its own, falling back to evalScript for a lost script.
 * QueueReputation hands whole-text EVAL commands to the writer, or runs the touches at once when
 * there is no writer.
 */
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
// Formatted with FormatFloat and passed to the reputation script with every touch; decodeScore
// also returns it in place of a non-finite score.
constexpr double kRepBaseline = 50;
constexpr double kRepLower = 0;
constexpr double kRepUpper = 100;

// The top step of the cooldown ladder (60, 300, 900, 1800, 3600 seconds).
constexpr long long kMaxCooldownLevel = 4;

// One row per script: text is what SCRIPT LOAD sends, and the digest it returns is kept in shas_
// at the same index.
struct ScriptInfo {
  std::string_view text;
  std::string_view name;       // for messages about the script
  std::string_view loadError;  // context of a failed load in NewClient
  std::string_view loaded;     // info message after a successful load
};

// Indexed by Client::Script, in load order.
constexpr std::array<ScriptInfo, 6> kScripts{{
    {scripts::windowLimit, "window_limit", "load rate limit script", "loaded rate-limit lua script"},
    {scripts::checkCooldown, "check_cooldown", "load check cooldown script", "loaded check-cooldown lua script"},
    {scripts::recordRejection, "record_rejection", "load record rejection script",
     "loaded record-rejection lua script"},
    {scripts::imposeCooldown, "impose_cooldown", "load impose cooldown script", "loaded impose-cooldown lua script"},
    {scripts::reputation, "reputation", "load reputation script", "loaded reputation lua script"},
    {scripts::windowChain, "window_chain", "load window chain script", ""},
}};

// Scripts from this index on are loaded without a log line: the start-up
// log names the five scripts the store's records are defined by, and the
// window chain only combines the window-limit script's steps.
constexpr size_t kFirstQuietScript = 5;

}  // namespace

// For example, 5 gives "5", 0.1 gives "0.1" and 1e-7 gives "0.0000001"; no exponent ever appears.
std::string FormatFloat(double v) {
  // Fixed notation without a precision is the shortest text that reads
  // back to v; the largest double needs 309 digits before the point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Any conversion error yields "0" rather than an empty argument.
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

Client::Client(std::unique_ptr<Pool> pool, Logger log, WallClock clock)
    : pool_(std::move(pool)), log_(std::move(log)), clock_(std::move(clock)) {}

// Stops the background writer, when one was started, before the members are destroyed.
Client::~Client() {
  if (writer_) writer_->Stop();
}

// Any failure after the pool is built (ping, load, non-string digest) closes the pool before the
// error is returned, so a failed NewClient leaves no open connections.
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
    // hardware_concurrency may report 0 when unknown; 8 cores give a pool of 80 connections, an
    // unknown count gives 10.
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

  // The ping runs before any script load, so an unreachable server fails with the "redis ping"
  // context rather than a script's.
  if (auto pong = c->pool_->Call({"PING"}); !pong) {
    c->pool_->Close();
    return Fail(Wrap("redis ping", pong.error()));
  }
  // One digest slot per script, so shas_ indexed by Client::Script and kScripts stay in step.
  static_assert(kScripts.size() == std::tuple_size_v<decltype(c->shas_)>);
  for (size_t i = 0; i < kScripts.size(); ++i) {
    const ScriptInfo& info = kScripts[i];
    auto sha = c->pool_->Call({"SCRIPT", "LOAD", std::string(info.text)});
    // A reply that is not a string is turned into a failure, so shas_ only ever holds string
    // replies.
    if (sha && sha->type != Reply::Type::String) sha = Fail("unexpected reply to SCRIPT LOAD");
    if (!sha) {
      c->pool_->Close();
      return Fail(Wrap(info.loadError, sha.error()));
    }
    c->shas_[i] = sha->str;
    // Only the first five scripts are logged; the window chain loads quietly.
    if (i < kFirstQuietScript) c->log_.Info(info.loaded, {{"sha", sha->str}});
  }
  // Without BackgroundWrites writer_ stays null, and QueueReputation, Flush and the drop observer
  // fall back to their writer-less paths.
  if (opts.BackgroundWrites) c->writer_ = std::make_unique<Writer>(*c->pool_, c->log_, opts.WriteQueue, opts.WriteBatch);
  return c;
}

Status Client::Ping() {
  auto r = pool_->Call({"PING"});
  if (!r) return Fail(r.error());
  return {};
}

Result<Reply> Client::Call(const std::vector<std::string>& argv) { return pool_->Call(argv); }

// Stops the writer before closing the pool, so queued work stops being issued before the
// connections go away.
Status Client::Close() {
  if (writer_) writer_->Stop();
  pool_->Close();
  return {};
}

void Client::Flush() {
  if (writer_) writer_->Flush();
}

bool Client::Available() const { return pool_->StoreBreaker().Available(); }

// Reports the current availability at once, so the observer starts from the breaker's present
// state rather than waiting for a change.
void Client::SetObservers(AvailabilityObserver* availability, DropObserver* drops) {
  pool_->StoreBreaker().SetObserver(availability);
  if (availability) availability->StoreAvailable(Available());
  if (writer_) writer_->SetObserver(drops);
}

// Floors to whole Unix seconds; floor rounds down for times before the epoch, where a cast would
// round toward zero.
int64_t Client::nowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

// Layout is EVALSHA, digest, key count, keys, args; one key and two args make a six-element
// command.
Command Client::scriptCommand(Script s, std::span<const std::string> keys, const std::vector<std::string>& args) const {
  Command cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("EVALSHA");
  cmd.push_back(shas_[static_cast<size_t>(s)]);
  cmd.push_back(std::to_string(keys.size()));
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// A failed batch fails every entry; a NoScript error in one element is rerun alone through
// evalScript, which reloads the script; any other error element becomes a failure.
Result<Reply> Client::pipelinedScript(const Result<std::vector<Reply>>& replies, size_t i, Script s,
                                      const std::string& key, const std::vector<std::string>& args) {
  if (!replies) return Fail(replies.error());
  const Reply& r = (*replies)[i];
  if (!r.IsError()) return r;
  if (r.AsError().Is(ErrorKind::NoScript)) return evalScript(s, key, args);
  return Fail(r.AsError());
}

// Single-key form: the key is viewed as a one-element span.
Result<Reply> Client::evalScript(Script s, const std::string& key, const std::vector<std::string>& args) {
  return evalScript(s, std::span(&key, 1), args);
}

Result<Reply> Client::evalScript(Script s, std::span<const std::string> keys, const std::vector<std::string>& args) {
  const std::string& sha = shas_[static_cast<size_t>(s)];
  const Command cmd = scriptCommand(s, keys, args);
  auto r = pool_->Call(cmd);
  // Success and every error other than NoScript are returned as they are.
  if (r || !r.error().Is(ErrorKind::NoScript)) return r;

  // The server lost its script cache (restart or SCRIPT FLUSH). Loading the
  // same text gives the same digest, so load it again and run the call once more.
  const ScriptInfo& info = kScripts[static_cast<size_t>(s)];
  log_.Warn("redis lost lua script, loading it again", {{"script", info.name}, {"sha", sha}});
  auto loaded = pool_->Call({"SCRIPT", "LOAD", std::string(info.text)});
  if (!loaded) return Fail(loaded.error());
  // A different digest would leave shas_ naming a script the server does not hold, so it fails
  // instead of retrying.
  if (loaded->type != Reply::Type::String || loaded->str != sha)
    return Fail(fmt::format("reload of {} script gave digest {:?}, want {}", info.name, loaded->str, sha));
  // Only one retry: a second NoScript is returned to the caller.
  return pool_->Call(cmd);
}

Result<std::vector<long long>> Client::runIntScript(Script s, const std::string& key,
                                                    const std::vector<std::string>& args, size_t want) {
  return decodeInts(s, evalScript(s, key, args), want);
}

// Accepts only an array of exactly want integers; any other shape fails with the script's name in
// the message.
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

namespace {

// Now as the window scripts take it: Unix seconds with the fraction.
std::string windowNow(const WallClock& clock) {
  // Whole seconds and the fraction apart: converting the nanosecond count
  // to double first would lose up to a few hundred nanoseconds.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch()).count();
  // For example, ns = 12'500'000'000 gives 12 + 0.5, sent as "12.5".
  return FormatFloat(static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9);
}

// Joins the two ids with a colon: "s1" and "u7" give "s1:u7".
std::string windowMember(std::string_view sessionID, std::string_view uniqueID) {
  std::string member;
  member.reserve(sessionID.size() + 1 + uniqueID.size());
  member.append(sessionID).append(":").append(uniqueID);
  return member;
}

}  // namespace

// Arguments are window length, limit, now and member; the reply must be two integers, and only a
// first value of 1 means allowed. The what field and operation name identify the caller in the
// error log.
Result<RateLimitResult> Client::windowLimit(const std::string& key, int64_t windowSecs, int64_t limit,
                                            std::string_view sessionID, std::string_view uniqueID, LogField what,
                                            std::string_view operation) {
  auto r = runIntScript(Script::WindowLimit, key,
                        {std::to_string(windowSecs), std::to_string(limit), windowNow(clock_),
                         windowMember(sessionID, uniqueID)},
                        2);
  if (!r) {
    log_.Error("redis lua script failed", {Err(r.error()), what, {"operation", operation}});
    return Fail(r.error());
  }
  return RateLimitResult{.Allowed = (*r)[0] == 1, .Count = (*r)[1]};
}

Result<RateLimitResult> Client::CheckWindowLimit(const std::string& key, int64_t windowSecs, int64_t limit,
                                                 std::string_view sessionID, std::string_view uniqueID) {
  // Uses the key as given; the other window checks derive theirs from an IP or customer id.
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
  return windowLimit(CustomerDailyKey(customerID), DailyWindowSecs, limit, sessionID, uniqueID,
                     {"customer_id", customerID}, "EVALSHA daily_limit");
}

// KEYS are the gate key (if any), one key per step, then the set key (if any); ARGV is step count,
// gate ClosedBy (empty without a gate), add flag, now, member, a window/limit pair per step, then
// the set member and TTL. A gate, two steps and a set give 4 keys and 11 args.
Result<WindowsResult> Client::CheckWindows(std::span<const WindowStep> steps, std::string_view sessionID,
                                           std::string_view uniqueID, const WindowGate* gate,
                                           const SetAddition* add) {
  std::vector<std::string> keys;
  keys.reserve(steps.size() + 2);
  if (gate) keys.push_back(gate->Key);
  std::vector<std::string> args{std::to_string(steps.size()), gate ? gate->ClosedBy : std::string(),
                                add ? "1" : "0", windowNow(clock_), windowMember(sessionID, uniqueID)};
  args.reserve(args.size() + 2 * steps.size() + 2);
  for (const WindowStep& w : steps) {
    keys.push_back(w.Key);
    args.push_back(std::to_string(w.WindowSecs));
    args.push_back(std::to_string(w.Limit));
  }
  if (add) {
    keys.push_back(add->Key);
    args.push_back(add->Member);
    args.push_back(std::to_string(add->TTLSecs));
  }

  auto decode = [&](const Result<Reply>& r) -> Result<WindowsResult> {
    if (!r) return Fail(r.error());
    const auto bad = [] { return Fail("unexpected reply from window_chain script"); };
    const auto& e = r->elements;
    if (r->type != Reply::Type::Array || e.empty() || e[0].type != Reply::Type::Integer) return bad();
    WindowsResult out;
    // -1: the gate is closed and the second element, a string, names what closed it; no window
    // counts follow.
    if (e[0].integer == -1) {
      if (e.size() != 2 || e[1].type != Reply::Type::String) return bad();
      out.Gate = e[1].str;
      return out;
    }
    if (e[0].integer == -2) {
      // {-2, part, error text, counts}: part 0 is the gate, 1..n the
      // windows, n + 1 the set; a count for each window before the part.
      if (e.size() < 3 || e[1].type != Reply::Type::Integer || e[2].type != Reply::Type::String) return bad();
      const long long part = e[1].integer;
      const long long n = static_cast<long long>(steps.size());
      // With two steps, part 3 is valid only when a set addition was sent and part 0 only with a
      // gate; anything outside 0..n+1 is malformed.
      if (part < 0 || part > n + 1 || (part == 0 && !gate) || (part == n + 1 && !add)) return bad();
      // A failure at window 2 carries one count (window 1's); a failure at the gate or at window 1
      // carries none.
      const size_t before = part == 0 ? 0 : static_cast<size_t>(part - 1);
      if (e.size() != 3 + before) return bad();
      for (size_t i = 0; i < before; ++i) {
        if (e[3 + i].type != Reply::Type::Integer) return bad();
        out.Steps.push_back({.Allowed = true, .Count = e[3 + i].integer});
      }
      // The script's error text is wrapped as an error reply so AsError classifies it like an
      // error the server returned.
      Reply refused;
      refused.type = Reply::Type::Error;
      refused.str = e[2].str;
      out.Failed = ChainFailure{.Where = part == 0   ? ChainFailure::Part::Gate
                                         : part <= n ? ChainFailure::Part::Window
                                                     : ChainFailure::Part::Set,
                                .Window = part >= 1 && part <= n ? static_cast<size_t>(part - 1) : 0,
                                .Err = refused.AsError()};
      return out;
    }
    out.Allowed = e[0].integer == 1;
    // Admitted: a count per window and the set's size; refused: the counts
    // up to the refusing window.
    const size_t counts = out.Allowed ? steps.size() : e.size() - 1;
    const size_t want = 1 + counts + (out.Allowed && add ? 1 : 0);
    if (e.size() != want || counts > steps.size() || (!out.Allowed && counts == 0)) return bad();
    for (size_t i = 1; i < e.size(); ++i)
      if (e[i].type != Reply::Type::Integer) return bad();
    for (size_t i = 0; i < counts; ++i) {
      const bool refused = !out.Allowed && i + 1 == counts;
      out.Steps.push_back({.Allowed = !refused, .Count = e[1 + i].integer});
    }
    if (out.Allowed && add) out.SetSize = e.back().integer;
    return out;
  };
  // Transport and decode failures are logged with the first step's key (or the gate's); a failure
  // the script reports is logged with its part's key but still returned as a successful result
  // carrying Failed.
  auto r = decode(evalScript(Script::WindowChain, keys, args));
  if (!r) {
    log_.Error("redis lua script failed",
               {Err(r.error()),
                {"key", !steps.empty() ? steps.front().Key : gate ? gate->Key : std::string()},
                {"operation", "EVALSHA window_chain"}});
  } else if (r->Failed) {
    const ChainFailure& f = *r->Failed;
    // decode accepts part 0 only with a gate and part n + 1 only with a set, so the pointer used
    // here is non-null.
    const std::string& key = f.Where == ChainFailure::Part::Gate   ? gate->Key
                             : f.Where == ChainFailure::Part::Set ? add->Key
                                                                  : steps[f.Window].Key;
    log_.Error("redis lua script failed", {Err(f.Err), {"key", key}, {"operation", "EVALSHA window_chain"}});
  }
  return r;
}

Result<CooldownStatus> Client::CheckCooldown(std::string_view ip) {
  const std::string key = IPCooldownKey(ip);
  return cooldownOf(evalScript(Script::CheckCooldown, key, {std::to_string(nowSeconds())}), ip);
}

// The reply must be three integers; only a first value of 1 means a cooldown, with the second as
// seconds remaining. The third is not read.
Result<CooldownStatus> Client::cooldownOf(const Result<Reply>& reply, std::string_view ip) {
  auto r = decodeInts(Script::CheckCooldown, reply, 3);
  if (!r) {
    log_.Error("redis check cooldown failed", {Err(r.error()), {"ip", ip}});
    return Fail(r.error());
  }
  if ((*r)[0] != 1) return CooldownStatus{};
  return CooldownStatus{.InCooldown = true, .Remaining = std::chrono::seconds((*r)[1])};
}

// Shared by RecordRejection and ImposeCooldown: both run on the IP's cooldown key with the current
// second and expect escalated flag, level and duration.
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

// Order the reputation script reads: now, delta, decay per hour, baseline, lower bound, upper
// bound; a delta of -2.5 is sent as "-2.5".
std::vector<std::string> Client::reputationArgs(int64_t now, double delta) {
  return {std::to_string(now),         FormatFloat(delta),      FormatFloat(kRepDecayPerHour),
          FormatFloat(kRepBaseline),   FormatFloat(kRepLower),  FormatFloat(kRepUpper)};
}

// The score arrives as a string and must parse in full: "12.5" reads as 12.5, while "12.5x" or an
// empty reply fails.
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

// Both reads go in one pipelined round trip with the same arguments (delta 0, one now); each score
// is decoded on its own, so one can fail while the other succeeds.
std::pair<Result<double>, Result<double>> Client::GetReputationScores(const std::string& key1,
                                                                      const std::string& key2) {
  const std::vector<std::string> args = reputationArgs(nowSeconds(), 0);
  const std::vector<Command> cmds{scriptCommand(Script::Reputation, key1, args),
                                  scriptCommand(Script::Reputation, key2, args)};
  return scoresOf(pool_->Do(cmds), 0, key1, key2, args);
}

// first is the index of the first of two consecutive reputation replies in the batch.
std::pair<Result<double>, Result<double>> Client::scoresOf(const Result<std::vector<Reply>>& replies, size_t first,
                                                           const std::string& key1, const std::string& key2,
                                                           const std::vector<std::string>& args) {
  Result<double> one = decodeScore(pipelinedScript(replies, first, Script::Reputation, key1, args), key1);
  Result<double> two = decodeScore(pipelinedScript(replies, first + 1, Script::Reputation, key2, args), key2);
  return {std::move(one), std::move(two)};
}

// Appends HGETALL and then, when keys are given, the two reputation commands; customerRecordsOf
// reads them back at first, first + 1 and first + 2, so this order must match.
void Client::customerCommands(std::vector<Command>& cmds, std::string_view customerID,
                              const std::optional<std::pair<std::string, std::string>>& reputationKeys,
                              const std::vector<std::string>& repArgs) const {
  cmds.push_back({"HGETALL", CustomerConfigKey(customerID)});
  if (reputationKeys) {
    cmds.push_back(scriptCommand(Script::Reputation, reputationKeys->first, repArgs));
    cmds.push_back(scriptCommand(Script::Reputation, reputationKeys->second, repArgs));
  }
}

CustomerRecords Client::customerRecordsOf(const Result<std::vector<Reply>>& replies, size_t first,
                                          std::string_view customerID,
                                          const std::optional<std::pair<std::string, std::string>>& reputationKeys,
                                          const std::vector<std::string>& repArgs) {
  // A failed batch fails the config, and an error element in its slot becomes a failure too.
  Result<Reply> config = replies ? Result<Reply>((*replies)[first]) : Result<Reply>(Fail(replies.error()));
  if (config && config->IsError()) config = Fail(config->AsError());
  CustomerRecords out{.Config = customerConfigOf(std::move(config), CustomerConfigKey(customerID)),
                      .Reputation = std::nullopt};
  // Reputation is decoded only when the config result holds; otherwise it stays nullopt even
  // though its replies were fetched.
  if (out.Config && reputationKeys) {
    out.Reputation = scoresOf(replies, first + 1, reputationKeys->first, reputationKeys->second, repArgs);
  }
  return out;
}

CustomerRecords Client::LookupCustomer(std::string_view customerID,
                                       const std::optional<std::pair<std::string, std::string>>& reputationKeys) {
  std::vector<Command> cmds;
  // Reputation arguments are built only when there are keys to read.
  const std::vector<std::string> args = reputationKeys ? reputationArgs(nowSeconds(), 0) : std::vector<std::string>{};
  customerCommands(cmds, customerID, reputationKeys, args);
  return customerRecordsOf(pool_->Do(cmds), 0, customerID, reputationKeys, args);
}

Result<double> Client::GetReputationScore(const std::string& key) { return TouchReputation(key, 0); }

// Without a writer each touch runs at once and its result is dropped; decodeScore has already
// logged any failure.
void Client::QueueReputation(std::span<const std::pair<std::string, double>> touches) {
  if (!writer_) {
    for (const auto& [key, delta] : touches) (void)TouchReputation(key, delta);
    return;
  }
  // One timestamp for the whole batch, so every touch in it decays to the same moment.
  const int64_t now = nowSeconds();
  const std::string_view text = kScripts[static_cast<size_t>(Script::Reputation)].text;
  WriteOp op{.failMessage = "reputation touch failed"};
  for (const auto& [key, delta] : touches) {
    // EVAL with the full text rather than EVALSHA, so the writer's commands do not depend on the
    // server's script cache.
    Command cmd{"EVAL", std::string(text), "1", key};
    for (std::string& arg : reputationArgs(now, delta)) cmd.push_back(std::move(arg));
    op.cmds.push_back(std::move(cmd));
  }
  writer_->Enqueue(std::move(op));
}

}  // namespace postwick::store
