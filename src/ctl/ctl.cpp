/*
 * Implements the postwickctl command line. parseFlags collects the options and the positional
 * words. Run matches the leading words against the commands() table, checks the argument count and
 * calls the handler with a Ctx. Ctx loads the configuration and opens the store connection only
 * when a handler first asks for them, so a handler that rejects its arguments first never
 * connects. Handlers issue store commands through Ctx::call and return an Output, which Run prints
 * as JSON under -o json or passes to RenderText otherwise; a null document means the handler
 * already printed as it went.
 */
#include "ctl/ctl.hpp"

#include <fmt/format.h>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "ctl/output.hpp"
#include "ctl/values.hpp"
#include "policy/engine.hpp"
#include "store/client.hpp"
#include "store/keys.hpp"
#include "store/pool.hpp"

namespace postwick::ctl {
namespace {

using json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

// How many of the newest events the events command shows when -n is not given.
constexpr int64_t kDefaultEvents = 20;
// Pause between re-reads of the event list while following; a stop request cuts the pause short.
constexpr auto kFollowPoll = std::chrono::seconds(1);
// Rows in each of stats' top lists; top asks ZREVRANGE for ranks 0 to kTopN - 1, that is 0 to 9.
constexpr size_t kTopN = 10;
// Shown by config check in place of a non-empty store password; an empty password stays empty, so
// its absence remains visible.
constexpr const char* kMasked = "********";

// The eight limit fields of a customer configuration, in the hash's order.
constexpr std::array<std::string_view, 8> kCustomerLimitFields{
    "limit", "window_secs", "ip_limit", "daily_limit", "ip_conn_limit", "conn_limit", "ip_rcpt_limit", "rcpt_limit"};

// Options as parsed by parseFlags; positional keeps every non-option word in order, the command
// words first.
struct Flags {
  std::string configPath = kDefaultConfigPath;
  // Set by -config; tells Ctx::load that the path must exist rather than falling back to the
  // built-in defaults.
  bool configGiven = false;
  bool json = false;
  bool yes = false;
  bool follow = false;
  bool help = false;
  // The -n value; parseFlags stores only integers above 0.
  int64_t events = kDefaultEvents;
  Args positional;
};

// What a command shows: the document for "-o json" and, when the table
// should show less or differently, a document for the human text.
struct Output {
  // Printed by Run: dumped with indent 2 under -o json, otherwise rendered as text; null means
  // nothing more is printed.
  json doc;
  // Replaces doc for the text output only. nodes and events keep whole objects in doc but put
  // fixed columns here.
  std::optional<json> text{};
};

// Everything a command needs, made on first use: the configuration and the
// store connection.
class Ctx {
 public:
  // Keeps a reference to flags, so the Flags must outlive the Ctx; Run holds both on its own
  // stack.
  Ctx(const Flags& flags, IO io) : flags_(flags), io_(io) {}

  const Flags& flags() const { return flags_; }
  IO& io() { return io_; }

  // Loads once on success and caches the result. A failed load leaves cfg_ empty, so a later call
  // tries again. The pointer returned stays valid as long as the Ctx lives.
  Result<const config::Config*> cfg() {
    if (!cfg_) {
      auto loaded = load();
      if (!loaded) return Fail(loaded.error());
      cfg_ = std::move(*loaded);
    }
    return &*cfg_;
  }

  // Connects on first use, with the configuration's store address, password and database. A failed
  // connect is wrapped with the address and is not cached, so the next call retries.
  Result<store::Client*> client() {
    if (client_) return client_.get();
    auto c = cfg();
    if (!c) return Fail(c.error());
    const auto& r = (*c)->Redis;
    auto made = store::Client::NewClient(r.Addr, r.Password, r.DB, 2, Logger());
    if (!made) return Fail(Wrap(fmt::format("connect to store at {}", r.Addr), made.error()));
    client_ = std::move(*made);
    return client_.get();
  }

  // One command; an error reply or a failed exchange becomes the error.
  Result<store::Reply> call(Args argv) {
    auto c = client();
    if (!c) return Fail(c.error());
    // Names the command and its first argument in the error, e.g. {"GET", "k"} becomes "redis GET
    // k". argv must not be empty.
    std::string what = argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0];
    auto r = (*c)->Call(argv);
    if (!r) return Fail(Wrap(fmt::format("redis {}", what), r.error()));
    return r;
  }

 private:
  // A missing default file means the built-in defaults plus the environment;
  // a path given on the command line must exist.
  Result<config::Config> load() const {
    // Only when no -config was given: if stat reports the default path missing, Load reads
    // /dev/null, an empty file, so only the built-in defaults and the environment apply. Any other
    // stat failure falls through, so Load reports that path's error.
    if (!flags_.configGiven) {
      struct stat st{};
      if (::stat(flags_.configPath.c_str(), &st) != 0 && errno == ENOENT) return config::Load("/dev/null");
    }
    return config::Load(flags_.configPath);
  }

  const Flags& flags_;
  IO io_;
  // Filled by cfg() on its first successful load.
  std::optional<config::Config> cfg_;
  // The store connection, owned here and made by client().
  std::unique_ptr<store::Client> client_;
};

// --- replies ---

std::optional<std::string> text(const store::Reply& r) {
  // Nil gives nullopt, so callers can tell an absent key from an empty value. Integers are written
  // in decimal; every other reply gives its str.
  if (r.IsNil()) return std::nullopt;
  if (r.type == store::Reply::Type::Integer) return std::to_string(r.integer);
  return r.str;
}

// Takes each element's str whatever its type; used for the SMEMBERS and LRANGE replies.
std::vector<std::string> strings(const store::Reply& r) {
  std::vector<std::string> out;
  for (const auto& e : r.elements) out.push_back(e.str);
  return out;
}

// HGETALL's flat field/value array as pairs, in the store's order.
std::vector<std::pair<std::string, std::string>> pairs(const store::Reply& r) {
  std::vector<std::pair<std::string, std::string>> out;
  // Steps by two; an odd trailing element has no partner and is dropped.
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) out.emplace_back(r.elements[i].str, r.elements[i + 1].str);
  return out;
}

// Linear scan; returns the first value stored under field. Callers compare the optional directly
// with a string, and that comparison is false when the field is absent.
std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& h, std::string_view field) {
  for (const auto& [f, v] : h)
    if (f == field) return v;
  return std::nullopt;
}

// A stored number as JSON: an integer when it reads as one, else the text.
json number(const std::string& v) {
  // ParseInt accepts only a whole signed decimal, so text such as "1.5" or "12abc" is kept as a
  // string.
  if (auto n = config::ParseInt(v)) return *n;
  return v;
}

// Requires stod to consume the whole string. A partial parse such as "3x", and the exceptions stod
// throws for invalid or out-of-range text, give fallback.
double parseDouble(const std::string& v, double fallback) {
  try {
    size_t used = 0;
    double d = std::stod(v, &used);
    return used == v.size() ? d : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// A sorted-set score: whole numbers as integers.
json score(const std::string& v) {
  // Unparsable scores count as 0. The round trip through int64_t detects whole values: "42" gives
  // the integer 42 and "42.5" stays 42.5.
  double d = parseDouble(v, 0);
  if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  return d;
}

// Unix time in whole seconds; windowCount compares the sorted-set scores against it.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Current UTC hour as %Y-%m-%d-%H; usage builds the name of this hour's distinct-destination set
// from it.
std::string utcHour() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H", &tm);
  return buf;
}

// --- ip ---

Result<Output> ipMap(Ctx& ctx, const Args& a) {
  // The address is made canonical before the key is built, so every spelling of one address maps
  // to one key. The customer id is only checked and is stored as given. SET replaces any earlier
  // mapping.
  auto ip = CanonicalAddr(a[0]);
  if (!ip) return Fail(ip.error());
  if (auto st = CheckCustomerID(a[1]); !st) return Fail(st.error());
  if (auto r = ctx.call({"SET", store::IPKey(*ip), a[1]}); !r) return Fail(r.error());
  return Output{{{"ip", *ip}, {"customer_id", a[1]}}};
}

Result<Output> ipUnmap(Ctx& ctx, const Args& a) {
  auto ip = CanonicalAddr(a[0]);
  if (!ip) return Fail(ip.error());
  auto r = ctx.call({"DEL", store::IPKey(*ip)});
  if (!r) return Fail(r.error());
  // DEL answers how many keys it removed, so removed is true only when a mapping existed.
  return Output{{{"ip", *ip}, {"removed", r->integer > 0}}};
}

Result<Output> ipShow(Ctx& ctx, const Args& a) {
  auto ip = CanonicalAddr(a[0]);
  if (!ip) return Fail(ip.error());
  // The mapping, the per-address block flag and membership in the blocked-address set are read
  // with three separate commands.
  auto mapped = ctx.call({"GET", store::IPKey(*ip)});
  if (!mapped) return Fail(mapped.error());
  auto flag = ctx.call({"GET", store::IPBlockedKey(*ip)});
  if (!flag) return Fail(flag.error());
  auto listed = ctx.call({"SISMEMBER", std::string(store::BlockedIPsKey), *ip});
  if (!listed) return Fail(listed.error());
  // An unmapped address shows customer_id null and served_as the policy's unknown-customer id.
  // blocked is true only for the exact text "true". SISMEMBER answers 1 for a member.
  auto customer = text(*mapped);
  return Output{{{"ip", *ip},
                 {"customer_id", customer ? json(*customer) : json(nullptr)},
                 {"served_as", customer.value_or(std::string(policy::UnknownCustomerID))},
                 {"blocked", text(*flag) == "true"},
                 {"in_blocked_list", listed->integer == 1}}};
}

Result<Output> setIPBlocked(Ctx& ctx, const Args& a, bool on) {
  auto ip = CanonicalAddr(a[0]);
  if (!ip) return Fail(ip.error());
  // Blocking writes the literal "true" that ipShow looks for. Unblocking deletes the key rather
  // than writing "false".
  auto r = on ? ctx.call({"SET", store::IPBlockedKey(*ip), "true"}) : ctx.call({"DEL", store::IPBlockedKey(*ip)});
  if (!r) return Fail(r.error());
  return Output{{{"ip", *ip}, {"blocked", on}}};
}

Result<Output> ipBlock(Ctx& ctx, const Args& a) { return setIPBlocked(ctx, a, true); }
Result<Output> ipUnblock(Ctx& ctx, const Args& a) { return setIPBlocked(ctx, a, false); }

// --- customer ---

Result<Output> customerShow(Ctx& ctx, const Args& a) {
  if (auto st = CheckCustomerID(a[0]); !st) return Fail(st.error());
  // HGETALL answers an empty array for a missing key, so configured is false both when the hash is
  // absent and when it is empty. Each limit field appears in the output, null when not stored.
  auto r = ctx.call({"HGETALL", store::CustomerConfigKey(a[0])});
  if (!r) return Fail(r.error());
  auto h = pairs(*r);
  json doc = {{"customer_id", a[0]}, {"configured", !h.empty()}, {"blocked", lookup(h, "blocked") == "true"}};
  auto label = lookup(h, "label");
  doc["label"] = label ? json(*label) : json(nullptr);
  for (auto f : kCustomerLimitFields) {
    auto v = lookup(h, f);
    doc[std::string(f)] = v ? number(*v) : json(nullptr);
  }
  // Fields other than blocked, label and the eight limits are gathered under other_fields, which
  // is added only when there is at least one.
  json other = json::object();
  for (const auto& [f, v] : h)
    if (f != "blocked" && f != "label" &&
        std::find(kCustomerLimitFields.begin(), kCustomerLimitFields.end(), f) == kCustomerLimitFields.end())
      other[f] = v;
  if (!other.empty()) doc["other_fields"] = other;
  return Output{std::move(doc)};
}

Result<Output> writeCustomer(Ctx& ctx, const std::string& id,
                             const std::vector<std::pair<std::string, std::string>>& fields) {
  // HSET writes only the given fields and leaves the rest of the hash as it is. The answer is a
  // fresh read through customerShow, so it shows what the store now holds.
  Args cmd{"HSET", store::CustomerConfigKey(id)};
  for (const auto& [f, v] : fields) {
    cmd.push_back(f);
    cmd.push_back(v);
  }
  if (auto r = ctx.call(cmd); !r) return Fail(r.error());
  return customerShow(ctx, {id});
}

Result<Output> customerSet(Ctx& ctx, const Args& a) {
  if (auto st = CheckCustomerID(a[0]); !st) return Fail(st.error());
  auto assigns = FieldAssignments(Args(a.begin() + 1, a.end()));
  if (!assigns) return Fail(assigns.error());
  // Every assignment is checked before the single HSET, so one bad field means nothing is written.
  for (auto& [f, v] : *assigns) {
    if (f == "blocked") {
      if (v != "true" && v != "false") return Fail(fmt::format("blocked must be true or false, got {:?}", v));
    } else if (f == "label") {
      // Free text.
    } else if (std::find(kCustomerLimitFields.begin(), kCustomerLimitFields.end(), f) != kCustomerLimitFields.end()) {
      // A limit is stored as the decimal text of the parsed number, not as the user typed it.
      auto n = PositiveInt(f, v);
      if (!n) return Fail(n.error());
      v = std::to_string(*n);
    } else {
      // The error lists the known field names, in kCustomerLimitFields order after blocked and
      // label.
      return Fail(fmt::format("unknown customer field {:?} (known: blocked, label, {})", f,
                              fmt::join(kCustomerLimitFields, ", ")));
    }
  }
  return writeCustomer(ctx, a[0], *assigns);
}

Result<Output> customerBlock(Ctx& ctx, const Args& a) {
  if (auto st = CheckCustomerID(a[0]); !st) return Fail(st.error());
  // Blocking and unblocking both write the blocked field through HSET; unblocking stores "false"
  // and does not delete the field.
  return writeCustomer(ctx, a[0], {{"blocked", "true"}});
}

Result<Output> customerUnblock(Ctx& ctx, const Args& a) {
  if (auto st = CheckCustomerID(a[0]); !st) return Fail(st.error());
  return writeCustomer(ctx, a[0], {{"blocked", "false"}});
}

// --- defaults ---

// The configured defaults with every valid shared value laid over them, as
// the nodes put them in force.
Result<std::pair<config::Defaults, std::vector<std::pair<std::string, std::string>>>> effectiveDefaults(Ctx& ctx) {
  // A shared value counts only when it parses as an integer above 0; anything else keeps the
  // configured value. E.g. configured limit 100 with shared "250" gives 250, while shared "0" or
  // "abc" keeps 100. The raw shared hash is returned as well, so defaultsShow can show what is
  // stored even when it is ignored.
  auto cfg = ctx.cfg();
  if (!cfg) return Fail(cfg.error());
  auto r = ctx.call({"HGETALL", std::string(store::DefaultsKey)});
  if (!r) return Fail(r.error());
  auto shared = pairs(*r);
  config::Defaults d = config::BaseDefaults(**cfg);
  for (const auto& [name, member] : config::DefaultsFields)
    if (auto v = lookup(shared, name))
      if (auto n = config::ParseInt(*v); n && *n > 0) d.*member = *n;
  return std::pair{d, shared};
}

// One row per DefaultsFields entry, in that order. configured comes from the node's configuration,
// shared is the stored value (a number, text, or null when absent), and effective is the result of
// the overlay.
Result<Output> defaultsShow(Ctx& ctx, const Args&) {
  auto cfg = ctx.cfg();
  if (!cfg) return Fail(cfg.error());
  auto eff = effectiveDefaults(ctx);
  if (!eff) return Fail(eff.error());
  const auto base = config::BaseDefaults(**cfg);
  json rows = json::array();
  for (const auto& [name, member] : config::DefaultsFields) {
    auto shared = lookup(eff->second, name);
    rows.push_back({{"field", name},
                    {"configured", base.*member},
                    {"shared", shared ? number(*shared) : json(nullptr)},
                    {"effective", eff->first.*member}});
  }
  return Output{std::move(rows)};
}

Result<Output> defaultsSet(Ctx& ctx, const Args& a) {
  auto assigns = FieldAssignments(a);
  if (!assigns) return Fail(assigns.error());
  // Every field is checked and normalised before the single HSET, so one bad assignment means
  // nothing is written.
  for (auto& [f, v] : *assigns) {
    bool known = std::any_of(config::DefaultsFields.begin(), config::DefaultsFields.end(),
                             [&](const auto& e) { return e.first == f; });
    if (!known) {
      std::vector<std::string_view> names;
      for (const auto& e : config::DefaultsFields) names.push_back(e.first);
      return Fail(fmt::format("unknown defaults field {:?} (known: {})", f, fmt::join(names, ", ")));
    }
    auto n = PositiveInt(f, v);
    if (!n) return Fail(n.error());
    v = std::to_string(*n);
  }
  // Loads the configuration ahead of the write, so a failure here returns before any store
  // command.
  if (auto cfg = ctx.cfg(); !cfg) return Fail(cfg.error());
  Args cmd{"HSET", std::string(store::DefaultsKey)};
  for (const auto& [f, v] : *assigns) {
    cmd.push_back(f);
    cmd.push_back(v);
  }
  if (auto r = ctx.call(cmd); !r) return Fail(r.error());
  // Answers with the refreshed table, showing the shared values as now stored.
  return defaultsShow(ctx, {});
}

// --- usage ---

struct Reputation {
  // Used when the hash has no usable score: 50, with multiplier 1.0.
  double score = 50;
  std::optional<int64_t> ts;
  double mult = 1.0;
};

// A missing or unparsable score keeps 50, and ts stays empty unless it parses as an integer. With
// reputation disabled the multiplier is 1.0 whatever the score.
Result<Reputation> reputation(Ctx& ctx, const std::string& key, bool enabled) {
  auto r = ctx.call({"HGETALL", key});
  if (!r) return Fail(r.error());
  auto h = pairs(*r);
  Reputation rep;
  if (auto s = lookup(h, "score")) rep.score = parseDouble(*s, rep.score);
  if (auto t = lookup(h, "ts")) rep.ts = config::ParseInt(*t);
  rep.mult = enabled ? policy::reputationMultiplier(rep.score) : 1.0;
  return rep;
}

json reputationDoc(const Reputation& r) {
  return {{"score", r.score}, {"updated", r.ts ? json(*r.ts) : json(nullptr)}, {"multiplier", r.mult}};
}

// Events of a window key within the last windowSecs.
Result<int64_t> windowCount(Ctx& ctx, const std::string& key, int64_t windowSecs, int64_t now) {
  // The "(" makes the lower bound exclusive, so only scores strictly above now - windowSecs count.
  // E.g. with now 10000 and a window of 3600, scores above 6400 are counted, up to +inf.
  auto r = ctx.call({"ZCOUNT", key, fmt::format("({}", now - windowSecs), "+inf"});
  if (!r) return Fail(r.error());
  return r->integer;
}

struct WindowSpec {
  // Shown as limit_type in the output row.
  std::string_view type;
  std::string key;
  int64_t windowSecs;
  int64_t limit;  // before scaling; below 1: the check is off
  // Reputation multiplier, applied to limit through policy::scaleLimit.
  double mult;
};

Result<json> windowRows(Ctx& ctx, const std::vector<WindowSpec>& specs, int64_t now) {
  json rows = json::array();
  for (const auto& s : specs) {
    auto n = windowCount(ctx, s.key, s.windowSecs, now);
    if (!n) return Fail(n.error());
    // A limit below 1 shows null for both limit and base_limit. Otherwise limit is the base scaled
    // by the multiplier, and base_limit is the base as configured.
    rows.push_back({{"limit_type", s.type},
                    {"window_secs", s.windowSecs},
                    {"count", *n},
                    {"limit", s.limit < 1 ? json(nullptr) : json(policy::scaleLimit(s.limit, s.mult))},
                    {"base_limit", s.limit < 1 ? json(nullptr) : json(s.limit)}});
  }
  return rows;
}

// Rebuilds the limits a node would apply: the effective defaults, then the customer's stored
// values above 0. It then reads the live window counts against those limits.
Result<Output> usage(Ctx& ctx, const Args& a) {
  const std::string& id = a[0];
  if (auto st = CheckCustomerID(id); !st) return Fail(st.error());
  std::optional<std::string> ip;
  if (a.size() > 1) {
    auto c = CanonicalAddr(a[1]);
    if (!c) return Fail(c.error());
    ip = *c;
  }
  auto cfgp = ctx.cfg();
  if (!cfgp) return Fail(cfgp.error());
  const config::Config& cfg = **cfgp;
  auto eff = effectiveDefaults(ctx);
  if (!eff) return Fail(eff.error());
  const config::Defaults& d = eff->first;

  // The customer's limits: a configured value above 0 replaces the default.
  int64_t limit = d.Limit, windowSecs = d.WindowSecs, ipLimit = d.IPLimit, dailyLimit = d.DailyLimit,
          ipConnLimit = d.IPConnLimit, connLimit = d.ConnLimit, ipRcptLimit = d.IPRcptLimit, rcptLimit = d.RcptLimit;
  bool blocked = false;
  // The unknown-customer id is never looked up, so its limits are the effective defaults and
  // blocked stays false.
  if (id != policy::UnknownCustomerID) {
    auto cl = ctx.client();
    if (!cl) return Fail(cl.error());
    auto c = (*cl)->GetCustomerConfig(id);
    if (!c) return Fail(Wrap("get customer config", c.error()));
    if (*c) {
      const auto& cc = **c;
      blocked = cc.Blocked;
      // A stored limit above 0 replaces the default; 0 or a negative value keeps it. E.g. stored
      // limit 0 with default 100 keeps 100.
      for (auto [dst, v] : {std::pair{&limit, cc.Limit}, {&windowSecs, cc.WindowSecs}, {&ipLimit, cc.IPLimit},
                            {&dailyLimit, cc.DailyLimit}, {&ipConnLimit, cc.IPConnLimit}, {&connLimit, cc.ConnLimit},
                            {&ipRcptLimit, cc.IPRcptLimit}, {&rcptLimit, cc.RcptLimit}})
        if (v > 0) *dst = v;
    }
  }

  // One clock reading for every window, so all the counts share the same cut-off.
  const int64_t now = nowSeconds();
  auto custRep = reputation(ctx, store::CustomerRepKey(id), cfg.ReputationEnabled);
  if (!custRep) return Fail(custRep.error());
  // The hourly, connection and recipient windows use the customer's window length; daily uses a
  // fixed 86400 seconds. All four limits are scaled by the customer's reputation multiplier.
  auto custRows = windowRows(ctx,
                             {
                                 {"hourly", store::CustomerWindowKey(id), windowSecs, limit, custRep->mult},
                                 {"daily", store::CustomerDailyKey(id), 86400, dailyLimit, custRep->mult},
                                 {"conn", store::CustomerConnWindowKey(id), windowSecs, connLimit, custRep->mult},
                                 {"rcpt", store::CustomerRcptWindowKey(id), windowSecs, rcptLimit, custRep->mult},
                             },
                             now);
  if (!custRows) return Fail(custRows.error());
  json doc = {{"customer_id", id},
              {"blocked", blocked},
              {"reputation_enabled", cfg.ReputationEnabled},
              {"customer", {{"reputation", reputationDoc(*custRep)}, {"windows", *custRows}}}};
  // Without an address argument, only the customer part is returned.
  if (!ip) return Output{std::move(doc)};

  auto ipRep = reputation(ctx, store::IPRepKey(*ip), cfg.ReputationEnabled);
  if (!ipRep) return Fail(ipRep.error());
  // The address windows use the effective default address window, since a customer hash has no
  // value for it. The null-sender limit comes from the configuration, not from the shared
  // defaults.
  const int64_t ipWindow = d.IPWindowSecs;
  auto ipRows = windowRows(ctx,
                           {
                               {"ip", store::IPWindowKey(*ip), ipWindow, ipLimit, ipRep->mult},
                               {"ip_conn", store::IPConnWindowKey(*ip), ipWindow, ipConnLimit, ipRep->mult},
                               {"ip_rcpt", store::IPRcptWindowKey(*ip), ipWindow, ipRcptLimit, ipRep->mult},
                               {"null_sender", store::IPNullSenderWindowKey(*ip), ipWindow, cfg.DefaultNullSenderLimit,
                                ipRep->mult},
                           },
                           now);
  if (!ipRows) return Fail(ipRows.error());
  // Distinct destinations are counted as the size of the set for the current UTC hour, not as a
  // sliding window; the row reports 3600 as its window.
  auto dests = ctx.call({"SCARD", store::IPDestsKey(*ip, utcHour())});
  if (!dests) return Fail(dests.error());
  const int64_t destLimit = cfg.DefaultDistinctDestLimit;
  ipRows->push_back({{"limit_type", "distinct_dest"},
                     {"window_secs", 3600},
                     {"count", dests->integer},
                     {"limit", destLimit < 1 ? json(nullptr) : json(policy::scaleLimit(destLimit, ipRep->mult))},
                     {"base_limit", destLimit < 1 ? json(nullptr) : json(destLimit)}});

  auto cd = ctx.call({"HGETALL", store::IPCooldownKey(*ip)});
  if (!cd) return Fail(cd.error());
  auto cdh = pairs(*cd);
  // A cooldown field that is missing or unparsable reads as 0.
  auto field = [&](std::string_view f) { return config::ParseInt(lookup(cdh, f).value_or("0")).value_or(0); };
  const int64_t until = field("until");
  auto trips = ctx.call({"GET", store::IPAbuseTripsKey(*ip)});
  if (!trips) return Fail(trips.error());

  // An until of 0 shows as null. remaining_secs is clamped at 0 once until has passed.
  doc["address"] = {{"ip", *ip},
                    {"cooldown",
                     {{"level", field("level")},
                      {"failures", field("failures")},
                      {"until", until > 0 ? json(until) : json(nullptr)},
                      {"remaining_secs", std::max<int64_t>(0, until - now)}}},
                    {"abuse_trips", config::ParseInt(text(*trips).value_or("0")).value_or(0)},
                    {"abuse_trip_threshold", cfg.AbuseTripThreshold},
                    {"reputation", reputationDoc(*ipRep)},
                    {"windows", *ipRows}};
  return Output{std::move(doc)};
}

// --- reset ---

// Asks on the terminal; false on anything but y/yes, at end of input or
// when the run is stopped.
bool confirm(IO& io, const std::string& question) {
  // Polls stdin every 200 ms so a stop request is noticed while waiting, and reads one byte at a
  // time up to a newline. EINTR and a timeout simply loop again; any other poll error returns
  // false.
  io.err << question << " [y/N] " << std::flush;
  std::string answer;
  for (;;) {
    if (io.stop.stop_requested()) return false;
    pollfd p{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    char c;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got <= 0 || c == '\n') break;
    answer.push_back(c);
  }
  // Only the exact answers "y", "Y" and "yes" confirm; "YES" or " y" do not.
  return answer == "y" || answer == "Y" || answer == "yes";
}

Result<Output> reset(Ctx& ctx, const Args& a) {
  auto ip = CanonicalAddr(a[0]);
  if (!ip) return Fail(ip.error());
  // Without -y, a non-interactive run fails instead of asking, so a script never waits on the
  // prompt.
  if (!ctx.flags().yes) {
    if (!ctx.io().interactive) return Fail(fmt::format("reset {}: not confirmed; pass -y to clear without asking", *ip));
    if (!confirm(ctx.io(), fmt::format("Clear the cooldown and abuse trips of {}?", *ip)))
      return Fail(fmt::format("reset {}: not confirmed", *ip));
  }
  // One DEL removes both keys; keys_cleared is how many of them existed, from 0 to 2.
  auto r = ctx.call({"DEL", store::IPCooldownKey(*ip), store::IPAbuseTripsKey(*ip)});
  if (!r) return Fail(r.error());
  return Output{{{"ip", *ip}, {"keys_cleared", r->integer}}};
}

// --- kill switch ---

Result<Output> killswitchStatus(Ctx& ctx, const Args&) {
  auto r = ctx.call({"GET", std::string(store::GlobalDisabledKey)});
  if (!r) return Fail(r.error());
  // The switch reads on only when the key holds exactly "true"; an absent key or any other value
  // reads off.
  return Output{{{"killswitch", text(*r) == "true" ? "on" : "off"}}};
}

Result<Output> killswitchOn(Ctx& ctx, const Args& a) {
  // Switching on writes "true" and switching off deletes the key; both answer by reading the
  // status again.
  if (auto r = ctx.call({"SET", std::string(store::GlobalDisabledKey), "true"}); !r) return Fail(r.error());
  return killswitchStatus(ctx, a);
}

Result<Output> killswitchOff(Ctx& ctx, const Args& a) {
  if (auto r = ctx.call({"DEL", std::string(store::GlobalDisabledKey)}); !r) return Fail(r.error());
  return killswitchStatus(ctx, a);
}

// --- allowlist and blocked list ---

Result<Output> listSet(Ctx& ctx, std::string_view key) {
  auto r = ctx.call({"SMEMBERS", std::string(key)});
  if (!r) return Fail(r.error());
  auto members = strings(*r);
  // SMEMBERS returns members in no fixed order, so they are sorted for stable output.
  std::sort(members.begin(), members.end());
  return Output{json(members)};
}

Result<Output> addToSet(Ctx& ctx, std::string_view key, const Result<std::string>& member) {
  // A failed canonical form is reported before any store command. added is false when the member
  // was already in the set.
  if (!member) return Fail(member.error());
  auto r = ctx.call({"SADD", std::string(key), *member});
  if (!r) return Fail(r.error());
  return Output{{{"member", *member}, {"added", r->integer > 0}}};
}

// Removes the canonical form and, for entries written by hand, the text as given.
Result<Output> removeFromSet(Ctx& ctx, std::string_view key, const std::string& given,
                             const Result<std::string>& canonical) {
  Args cmd{"SREM", std::string(key), given};
  // The text as given is always removed, and the canonical form is added only when it differs.
  // When the canonical form cannot be made, only the given text is removed, and the output names
  // that text.
  if (canonical && *canonical != given) cmd.push_back(*canonical);
  auto r = ctx.call(cmd);
  if (!r) return Fail(r.error());
  return Output{{{"member", canonical ? *canonical : given}, {"removed", r->integer > 0}}};
}

// Allowlist entries are made canonical as ranges, blocked-list entries as single addresses.
Result<Output> allowAdd(Ctx& ctx, const Args& a) { return addToSet(ctx, store::AllowlistKey, CanonicalCIDR(a[0])); }
Result<Output> allowRm(Ctx& ctx, const Args& a) {
  return removeFromSet(ctx, store::AllowlistKey, a[0], CanonicalCIDR(a[0]));
}
Result<Output> allowList(Ctx& ctx, const Args&) { return listSet(ctx, store::AllowlistKey); }
Result<Output> blockedAdd(Ctx& ctx, const Args& a) { return addToSet(ctx, store::BlockedIPsKey, CanonicalAddr(a[0])); }
Result<Output> blockedRm(Ctx& ctx, const Args& a) {
  return removeFromSet(ctx, store::BlockedIPsKey, a[0], CanonicalAddr(a[0]));
}
Result<Output> blockedList(Ctx& ctx, const Args&) { return listSet(ctx, store::BlockedIPsKey); }

// --- nodes ---

Result<Output> nodes(Ctx& ctx, const Args&) {
  // Node ids come from the node set, sorted. alive is true when HGETALL finds a non-empty hash for
  // the node. The hash's own node_id field is skipped, since the row already carries it.
  auto r = ctx.call({"SMEMBERS", std::string(store::NodesKey)});
  if (!r) return Fail(r.error());
  auto ids = strings(*r);
  std::sort(ids.begin(), ids.end());
  json doc = json::array();
  json table = json::array();
  for (const auto& id : ids) {
    auto h = ctx.call({"HGETALL", store::NodeKey(id)});
    if (!h) return Fail(h.error());
    auto fields = pairs(*h);
    json node = {{"node_id", id}, {"alive", !fields.empty()}};
    for (const auto& [f, v] : fields)
      if (f != "node_id") node[f] = v;
    json row = {{"node_id", id}, {"alive", !fields.empty()}};
    // The table shows a fixed set of columns; one the hash lacks is shown as null.
    for (const char* f : {"mode", "version", "last_seen", "uptime_secs", "shared_override"})
      row[f] = node.contains(f) ? node[f] : json(nullptr);
    doc.push_back(std::move(node));
    table.push_back(std::move(row));
  }
  return Output{std::move(doc), std::move(table)};
}

// --- events ---

json parseEvent(const std::string& s) {
  // With exceptions off, invalid JSON parses to a discarded value, which is not an object. That
  // case, and valid JSON that is not an object, keeps the line under raw.
  auto ev = json::parse(s, nullptr, false);
  if (!ev.is_object()) return {{"raw", s}};
  return ev;
}

json eventRow(const json& ev) {
  json row = json::object();
  for (const char* f : {"timestamp", "event", "src_ip", "session_id", "count", "limit"})
    row[f] = ev.contains(f) ? ev[f] : json(nullptr);
  // An unparsable line shows its text in the event column.
  if (ev.contains("raw")) row["event"] = ev["raw"];
  return row;
}

void printFollowed(Ctx& ctx, const json& ev) {
  if (ctx.flags().json) {
    // Compact, one object per line; invalid UTF-8 is replaced rather than raising an exception.
    ctx.io().out << ev.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  } else {
    json row = eventRow(ev);
    std::string line;
    for (const auto& [_, v] : row.items()) {
      if (!line.empty()) line += "  ";
      line += CellText(v);
    }
    ctx.io().out << line << '\n';
  }
  // Flushes after each event so each line appears while following.
  ctx.io().out.flush();
}

// Index in now of the first element not in before. The list only grows at
// its tail and loses elements at its head, so before ends with a run of
// elements that opens now; the longest such run is taken.
size_t firstNew(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  for (size_t start = 0; start < before.size(); ++start) {
    size_t len = before.size() - start;
    if (len <= now.size() && std::equal(before.begin() + static_cast<ptrdiff_t>(start), before.end(), now.begin()))
      return len;
  }
  return 0;
}

Result<Output> follow(Ctx& ctx, const std::string& key, std::vector<std::string> seen) {
  // Prints at most the last n entries of the list read so far, with a header line in text mode
  // only when there is something to print.
  const int64_t n = ctx.flags().events;
  size_t from = seen.size() > static_cast<size_t>(n) ? seen.size() - static_cast<size_t>(n) : 0;
  if (!ctx.flags().json && from < seen.size())
    ctx.io().out << "TIMESTAMP  EVENT  SRC_IP  SESSION_ID  COUNT  LIMIT\n";
  for (size_t i = from; i < seen.size(); ++i) printFollowed(ctx, parseEvent(seen[i]));
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is never true, so wait_for acts as a sleep of kFollowPoll that ends early on
      // a stop request; the stop_requested check is what ends the loop.
      if (cv.wait_for(lock, ctx.io().stop, kFollowPoll, [] { return false; }) || ctx.io().stop.stop_requested())
        break;
    }
    // Re-reads the whole list each round and prints only the entries that firstNew finds are new.
    auto r = ctx.call({"LRANGE", key, "0", "-1"});
    if (!r) return Fail(r.error());
    auto now = strings(*r);
    for (size_t i = firstNew(seen, now); i < now.size(); ++i) printFollowed(ctx, parseEvent(now[i]));
    seen = std::move(now);
  }
  // A null document tells Run that everything was already printed.
  return Output{json(nullptr)};
}

Result<Output> events(Ctx& ctx, const Args& a) {
  if (auto st = CheckCustomerID(a[0]); !st) return Fail(st.error());
  const std::string key = store::CustomerEventsKey(a[0]);
  if (ctx.flags().follow) {
    // Following starts from the whole current list; follow itself limits the first print to the
    // newest n.
    auto r = ctx.call({"LRANGE", key, "0", "-1"});
    if (!r) return Fail(r.error());
    return follow(ctx, key, strings(*r));
  }
  // A negative start makes LRANGE return the newest entries, e.g. -n 20 asks for -20 to -1. A
  // shorter list returns everything it holds.
  auto r = ctx.call({"LRANGE", key, std::to_string(-ctx.flags().events), "-1"});
  if (!r) return Fail(r.error());
  json doc = json::array();
  json table = json::array();
  for (const auto& s : strings(*r)) {
    doc.push_back(parseEvent(s));
    table.push_back(eventRow(doc.back()));
  }
  return Output{std::move(doc), std::move(table)};
}

// --- stats ---

Result<json> top(Ctx& ctx, const std::string& key, const char* name) {
  // WITHSCORES answers a flat member/score array, highest score first, which pairs() splits into
  // rows.
  auto r = ctx.call({"ZREVRANGE", key, "0", std::to_string(kTopN - 1), "WITHSCORES"});
  if (!r) return Fail(r.error());
  json rows = json::array();
  for (const auto& [member, s] : pairs(*r)) rows.push_back({{name, member}, {"messages", score(s)}});
  return rows;
}

Result<Output> stats(Ctx& ctx, const Args& a) {
  const std::string& id = a[0];
  if (auto st = CheckCustomerID(id); !st) return Fail(st.error());
  std::string date;
  // An explicit date must pass CheckDate; otherwise the store client's today() is used.
  if (a.size() > 1) {
    if (auto st = CheckDate(a[1]); !st) return Fail(st.error());
    date = a[1];
  } else {
    auto c = ctx.client();
    if (!c) return Fail(c.error());
    date = (*c)->today();
  }
  auto r = ctx.call({"HGETALL", store::CustomerDailyStatsKey(id, date)});
  if (!r) return Fail(r.error());
  json counters = json::object();
  // Every counter in the daily hash is shown, as an integer when it parses as one.
  for (const auto& [f, v] : pairs(*r)) counters[f] = number(v);
  auto sources = top(ctx, store::CustomerIPSendKey(id, date), "ip");
  if (!sources) return Fail(sources.error());
  auto dests = top(ctx, store::CustomerDstsKey(id, date), "host");
  if (!dests) return Fail(dests.error());
  return Output{{{"customer_id", id},
                 {"date", date},
                 {"counters", counters},
                 {"top_sources", *sources},
                 {"top_destinations", *dests}}};
}

// --- config check ---

json configDoc(const config::Config& c) {
  // Keys follow the configuration's names. The store password is masked when set; every other
  // value is shown in full.
  const auto& n = c.NFTables;
  return {
      {"mode", c.Mode},
      {"listen", c.Listen},
      {"api_listen", c.APIListen},
      {"nfqueue_num", c.NFQueueNum},
      {"node_id", c.NodeID},
      {"heartbeat_secs", c.HeartbeatSecs},
      {"redis",
       {{"addr", c.Redis.Addr},
        {"password", c.Redis.Password.empty() ? "" : kMasked},
        {"db", c.Redis.DB},
        {"pool_size", c.Redis.PoolSize}}},
      {"default_policy", c.DefaultPolicy},
      {"default_limit", c.DefaultLimit},
      {"default_window_secs", c.DefaultWindowSecs},
      {"default_ip_limit", c.DefaultIPLimit},
      {"default_ip_window_secs", c.DefaultIPWindowSecs},
      {"default_daily_limit", c.DefaultDailyLimit},
      {"default_ip_conn_limit", c.DefaultIPConnLimit},
      {"default_conn_limit", c.DefaultConnLimit},
      {"default_ip_rcpt_limit", c.DefaultIPRcptLimit},
      {"default_rcpt_limit", c.DefaultRcptLimit},
      {"abuse_trip_threshold", c.AbuseTripThreshold},
      {"reputation_enabled", c.ReputationEnabled},
      {"default_distinct_dest_limit", c.DefaultDistinctDestLimit},
      {"default_null_sender_limit", c.DefaultNullSenderLimit},
      {"max_connections", c.MaxConnections},
      {"shutdown_timeout_secs", c.ShutdownTimeoutSecs},
      {"log_level", c.LogLevel},
      {"support_email", c.SupportEmail},
      {"nftables",
       {{"table", n.Table},
        {"blocked_set", n.BlockedSet},
        {"ratelimited_set", n.RateLimitedSet},
        {"blocked_set_v6", n.BlockedSetV6},
        {"ratelimited_set_v6", n.RateLimitedSetV6},
        {"killswitch_set", n.KillSwitchSet},
        {"killswitch_port", n.KillSwitchPort},
        {"global_allow_set", n.GlobalAllowSet},
        {"global_allow_set_v6", n.GlobalAllowSetV6}}},
  };
}

Result<Output> configCheck(Ctx&, const Args& a) {
  // Loads the named file directly rather than through Ctx, so no store connection is made and
  // -config plays no part.
  auto cfg = config::Load(a[0]);
  if (!cfg) return Fail(cfg.error());
  return Output{configDoc(*cfg)};
}

// --- command table ---

using Handler = Result<Output> (*)(Ctx&, const Args&);

// One command. words must lead the positional words; args is the synopsis text; minArgs and
// maxArgs bound the words that follow, with SIZE_MAX meaning no upper bound.
struct Command {
  std::vector<std::string_view> words;
  std::string_view args;
  size_t minArgs;
  size_t maxArgs;
  Handler run;
  std::string_view help;
};

// Built once as a function-local static. Run takes the first entry whose words lead the positional
// words; no entry's words lead another's, so the order affects only the help listing.
const std::vector<Command>& commands() {
  static const std::vector<Command> table{
      {{"ip", "map"}, "ADDR CUSTOMER", 2, 2, ipMap, "map an address to a customer"},
      {{"ip", "unmap"}, "ADDR", 1, 1, ipUnmap, "remove an address's mapping"},
      {{"ip", "show"}, "ADDR", 1, 1, ipShow, "an address's customer and block flags"},
      {{"ip", "block"}, "ADDR", 1, 1, ipBlock, "set the address's block flag"},
      {{"ip", "unblock"}, "ADDR", 1, 1, ipUnblock, "clear the address's block flag"},
      {{"customer", "show"}, "ID", 1, 1, customerShow, "a customer's stored configuration"},
      {{"customer", "set"}, "ID FIELD=VALUE...", 2, SIZE_MAX, customerSet, "set configuration fields (below)"},
      {{"customer", "block"}, "ID", 1, 1, customerBlock, "block a customer"},
      {{"customer", "unblock"}, "ID", 1, 1, customerUnblock, "unblock a customer"},
      {{"usage"}, "ID [ADDR]", 1, 2, usage,
       "window counts against effective limits, cooldown, abuse trips and reputation"},
      {{"reset"}, "ADDR", 1, 1, reset, "clear the address's cooldown and abuse trips (asks unless -y)"},
      {{"killswitch", "on"}, "", 0, 0, killswitchOn, "stop all outbound SMTP on every node"},
      {{"killswitch", "off"}, "", 0, 0, killswitchOff, "lift the kill switch"},
      {{"killswitch", "status"}, "", 0, 0, killswitchStatus, "whether the kill switch is on"},
      {{"allow", "add"}, "CIDR", 1, 1, allowAdd, "add a range to the allowlist"},
      {{"allow", "rm"}, "CIDR", 1, 1, allowRm, "remove a range from the allowlist"},
      {{"allow", "list"}, "", 0, 0, allowList, "the allowlist"},
      {{"blocked", "add"}, "ADDR", 1, 1, blockedAdd, "add an address to the blocked-address list"},
      {{"blocked", "rm"}, "ADDR", 1, 1, blockedRm, "remove an address from the blocked-address list"},
      {{"blocked", "list"}, "", 0, 0, blockedList, "the blocked-address list"},
      {{"defaults", "show"}, "", 0, 0, defaultsShow, "configured, shared and effective default limits"},
      {{"defaults", "set"}, "FIELD=VALUE...", 1, SIZE_MAX, defaultsSet, "set shared default limits (below)"},
      {{"nodes"}, "", 0, 0, nodes, "every node with its heartbeat; alive while the heartbeat lasts"},
      {{"events"}, "ID", 1, 1, events, "the customer's events, newest last (-n N, -f to follow)"},
      {{"stats"}, "ID [DATE]", 1, 2, stats, "daily statistics (default today, UTC) with top sources and destinations"},
      {{"config", "check"}, "FILE", 1, 1, configCheck, "validate a configuration; show it with secrets masked"},
  };
  return table;
}

std::string synopsis(const Command& c) {
  // The command words and then the argument synopsis, e.g. "ip map ADDR CUSTOMER"; a command with
  // no arguments gets no trailing space.
  std::string s = fmt::format("{}", fmt::join(c.words, " "));
  if (!c.args.empty()) s += " " + std::string(c.args);
  return s;
}

// Parses the options, which may stand anywhere on the line. Answers an exit
// status when the run must end now.
std::optional<int> parseFlags(const Args& args, Flags& f, std::ostream& err) {
  // Only long options are listed, so getopt_long_only accepts single-dash names such as -config.
  // The leading ":" in the option string makes a missing value return ':' and an unknown option
  // '?'.
  static const option longOpts[] = {
      {"config", required_argument, nullptr, 'c'}, {"o", required_argument, nullptr, 'o'},
      {"output", required_argument, nullptr, 'o'}, {"y", no_argument, nullptr, 'y'},
      {"yes", no_argument, nullptr, 'y'},          {"n", required_argument, nullptr, 'n'},
      {"f", no_argument, nullptr, 'f'},            {"follow", no_argument, nullptr, 'f'},
      {"h", no_argument, nullptr, 'h'},            {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // A program name goes first as argv[0]; storage owns the strings that argv points into, so it
  // must outlive the parsing loop.
  std::vector<std::string> storage{"postwickctl"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  optind = 0;  // full re-initialisation: Run may be called more than once
  // Turns off getopt's own messages; the cases below print their own.
  opterr = 0;
  for (;;) {
    int c = getopt_long_only(argc, argv.data(), ":", longOpts, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        f.configPath = optarg;
        f.configGiven = true;
        break;
      case 'o':
        if (std::string_view(optarg) == "json") {
          f.json = true;
        } else if (std::string_view(optarg) == "table") {
          f.json = false;
        } else {
          err << "postwickctl: -o must be table or json, got \"" << optarg << "\"\n";
          return kExitUsage;
        }
        break;
      case 'y':
        f.yes = true;
        break;
      case 'n': {
        // Accepts only a whole decimal above 0; "0", "-3" and "5x" all end the run with the usage
        // status.
        auto n = config::ParseInt(optarg);
        if (!n || *n <= 0) {
          err << "postwickctl: -n must be a positive integer, got \"" << optarg << "\"\n";
          return kExitUsage;
        }
        f.events = *n;
        break;
      }
      case 'f':
        f.follow = true;
        break;
      case 'h':
        f.help = true;
        break;
      case ':':
        err << "postwickctl: option " << argv[optind - 1] << " needs a value\n";
        return kExitUsage;
      default:
        err << "postwickctl: unknown option " << argv[optind - 1] << "\n";
        return kExitUsage;
    }
  }
  // getopt moves the non-option words after the options, so those from optind on are the
  // positional words, in their original order.
  for (int i = optind; i < argc; ++i) f.positional.emplace_back(argv[i]);
  return std::nullopt;
}

}  // namespace

void Usage(std::ostream& out) {
  out << "Usage: postwickctl [-config PATH] [-o table|json] COMMAND [ARGS]\n\n"
         "Options (anywhere on the line):\n"
         "  -config PATH  configuration whose store settings are used (default "
      << kDefaultConfigPath
      << ";\n"
         "                when that file is missing: the built-in defaults and POSTWICK_* variables)\n"
         "  -o FORMAT     table (default) or json: one JSON document; with events -f one JSON\n"
         "                object per line\n"
         "  -y            do not ask before reset\n"
         "  -n N          events: how many of the newest to show (default 20)\n"
         "  -f            events: follow new events until interrupted\n"
         "  -h            this text\n\n"
         "Commands:\n";
  // Each synopsis is padded to the longest one plus two spaces, so the help texts line up.
  size_t width = 0;
  for (const auto& c : commands()) width = std::max(width, synopsis(c).size());
  for (const auto& c : commands()) {
    std::string s = synopsis(c);
    out << "  " << s << std::string(width + 2 - s.size(), ' ') << c.help << '\n';
  }
  std::vector<std::string_view> defaults;
  for (const auto& e : config::DefaultsFields) defaults.push_back(e.first);
  // The customer and defaults field names are printed across several lines, split at fixed
  // positions in their lists.
  out << "\nFields:\n"
      << "  customer set  blocked=true|false, label=TEXT, and positive integers for\n"
      << "                " << fmt::format("{}", fmt::join(kCustomerLimitFields.begin(), kCustomerLimitFields.begin() + 4, ", "))
      << ",\n                "
      << fmt::format("{}", fmt::join(kCustomerLimitFields.begin() + 4, kCustomerLimitFields.end(), ", ")) << "\n"
      << "  defaults set  positive integers for " << fmt::format("{}", fmt::join(defaults.begin(), defaults.begin() + 3, ", "))
      << ",\n                " << fmt::format("{}", fmt::join(defaults.begin() + 3, defaults.begin() + 6, ", "))
      << ",\n                " << fmt::format("{}", fmt::join(defaults.begin() + 6, defaults.end(), ", ")) << "\n"
      << "\nADDR is an IPv4 or IPv6 address, CIDR a range (a bare address is one host);\n"
      << "both are stored in canonical form.\n"
      << "\nExit status: 0 done, 1 error (nothing written), 2 bad usage.\n";
}

int Run(const std::vector<std::string>& args, IO io) {
  Flags flags;
  // An option error prints the usage text to stderr and returns the status parseFlags chose.
  if (auto code = parseFlags(args, flags, io.err)) {
    Usage(io.err);
    return *code;
  }
  // -h prints the help to stdout and succeeds, whatever command is given.
  if (flags.help) {
    Usage(io.out);
    return kExitOK;
  }
  const auto& pos = flags.positional;
  const Command* cmd = nullptr;
  for (const auto& c : commands()) {
    // An entry with more words than were given cannot match.
    if (pos.size() < c.words.size()) continue;
    if (std::equal(c.words.begin(), c.words.end(), pos.begin())) {
      cmd = &c;
      break;
    }
  }
  if (cmd == nullptr) {
    if (pos.empty()) {
      io.err << "postwickctl: no command given\n";
    } else {
      io.err << "postwickctl: unknown command \"" << fmt::format("{}", fmt::join(pos, " ")) << "\"\n";
    }
    Usage(io.err);
    return kExitUsage;
  }
  Args rest(pos.begin() + static_cast<ptrdiff_t>(cmd->words.size()), pos.end());
  // The words after the command must number from minArgs to maxArgs; otherwise the command's own
  // synopsis and the full usage text are printed.
  if (rest.size() < cmd->minArgs || rest.size() > cmd->maxArgs) {
    io.err << "postwickctl: usage: postwickctl " << synopsis(*cmd) << "\n";
    Usage(io.err);
    return kExitUsage;
  }

  Ctx ctx(flags, io);
  auto result = cmd->run(ctx, rest);
  if (!result) {
    // Any handler error ends the run with the error status, with its message on stderr.
    io.err << "postwickctl: " << result.error().Message() << '\n';
    return kExitError;
  }
  if (result->doc.is_null()) return kExitOK;  // a follow printed as it went
  if (flags.json) {
    io.out << result->doc.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
  } else {
    // The text document is used when the handler gave one; otherwise the JSON document is
    // rendered.
    RenderText(io.out, result->text ? *result->text : result->doc);
  }
  io.out.flush();
  return kExitOK;
}

}  // namespace postwick::ctl
