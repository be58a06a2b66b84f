/*
 * Resolves the default limits in force from the store's shared defaults and publishes this node's
 * heartbeat. RefreshOnce asks resolve for the values and swaps them into the atomic reference that
 * Current reads. publish then writes one field list, covering identity, times, the resolved limits
 * and the static info, with a lifetime of three intervals. A failed shared-defaults read keeps the
 * last values; a failed publish is only logged and retried on the next pass.
 */
#include "cluster/nodestate.hpp"

#include <algorithm>
#include <ctime>

#include "cluster/periodic.hpp"
#include "common/limits.hpp"

namespace postwick::cluster {

store::NodeFields StaticInfo(const config::Config& cfg) {
  return {
      {"distinct_dest_limit", cfg.DefaultDistinctDestLimit},
      {"null_sender_limit", cfg.DefaultNullSenderLimit},
      {"abuse_trip_threshold", cfg.AbuseTripThreshold},
      {"reputation_enabled", std::string(cfg.ReputationEnabled ? "true" : "false")},
  };
}

std::string UTCText(std::chrono::system_clock::time_point t) {
  // Floors to whole seconds before conversion, so 09:15:02.9 prints as 09:15:02 rather than
  // rounding up.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

Provider::Provider(store::nodeStore& rc, ProviderOptions opts)
    : rc_(rc), opts_(std::move(opts)), cur_(std::make_shared<const config::Defaults>(opts_.Base)) {
  // A Clock that tests false is replaced with the system wall clock, so publish can call it
  // unconditionally.
  if (!opts_.Clock) opts_.Clock = SystemWallClock();
}

config::Defaults Provider::Current() const { return *cur_.load(); }

void Provider::Run(std::stop_token st) {
  RunEvery(std::move(st), opts_.Interval, [this] { RefreshOnce(); });
}

void Provider::RefreshOnce() {
  resolution r = resolve();
  cur_.store(std::make_shared<const config::Defaults>(r.values));
  publish(r.values, r.sharedOverride);
}

Provider::resolution Provider::resolve() const {
  auto shared = rc_.GetSharedDefaults();
  if (!shared) {
    opts_.Log.Warn("nodestate: failed to read shared defaults — keeping last-known", {Err(shared.error())});
    config::Defaults last = *cur_.load();
    // The override flag is recomputed from the kept values, so a node that had shared values laid
    // over its base keeps reporting the override while reads fail.
    return {last, last != opts_.Base};
  }

  // Each pass starts again from the base, so a field deleted from the store falls back to its
  // configured value rather than the last shared one.
  resolution r{opts_.Base, false};
  for (const auto& [name, member] : config::DefaultsFields) {
    auto it = shared->find(std::string(name));
    if (it == shared->end()) continue;
    auto v = config::ParseInt(it->second);
    // Zero, negative and non-numeric values are skipped field by field; the other fields from the
    // same read still apply, and a value equal to the base is not an override.
    if (!v || *v <= 0) {
      opts_.Log.Warn("nodestate: ignoring invalid shared-default value", {{"field", name}, {"value", it->second}});
      continue;
    }
    // A window longer than a year would overflow the window arithmetic of
    // every check; it is held at the bound rather than refused.
    if (name.ends_with("window_secs")) v = std::min(*v, MaxDurationSecs);
    if (*v != opts_.Base.*member) r.sharedOverride = true;
    r.values.*member = *v;
  }
  return r;
}

void Provider::publish(const config::Defaults& values, bool sharedOverride) {
  auto now = opts_.Clock();
  auto uptime = std::chrono::floor<std::chrono::seconds>(now - opts_.StartedAt).count();

  store::NodeFields fields;
  // Seven fixed fields, then one per default limit and one per static entry.
  fields.reserve(7 + config::DefaultsFields.size() + opts_.StaticInfo.size());
  fields.emplace_back("node_id", opts_.NodeID);
  fields.emplace_back("mode", opts_.Mode);
  fields.emplace_back("version", opts_.Version);
  fields.emplace_back("started_at", UTCText(opts_.StartedAt));
  fields.emplace_back("last_seen", UTCText(now));
  fields.emplace_back("uptime_secs", static_cast<int64_t>(uptime));
  fields.emplace_back("shared_override", std::string(sharedOverride ? "true" : "false"));
  for (const auto& [name, member] : config::DefaultsFields) fields.emplace_back(std::string(name), values.*member);
  for (const auto& entry : opts_.StaticInfo) fields.push_back(entry);

  // Three missed beats and the record is gone. A lifetime below one second
  // would round to an EXPIRE of 0, which deletes the record at once.
  auto ttl = std::chrono::ceil<std::chrono::seconds>(opts_.Interval * 3);
  if (ttl < std::chrono::seconds(1)) ttl = std::chrono::seconds(1);
  if (auto st = rc_.PublishNode(opts_.NodeID, fields, ttl); !st) {
    opts_.Log.Warn("nodestate: heartbeat publish failed", {Err(st.error()), {"node_id", opts_.NodeID}});
  }
}

std::unique_ptr<Provider> NewProvider(store::nodeStore& rc, ProviderOptions opts) {
  return std::make_unique<Provider>(rc, std::move(opts));
}

}  // namespace postwick::cluster
