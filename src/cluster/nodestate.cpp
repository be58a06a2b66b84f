#include "cluster/nodestate.hpp"

#include <ctime>

#include "cluster/periodic.hpp"

namespace postwick::nodestate {

namespace {

class clientStore final : public store {
 public:
  explicit clientStore(postwick::store::Client& rc) : rc_(rc) {}
  Result<std::map<std::string, std::string>> GetSharedDefaults() override { return rc_.GetSharedDefaults(); }
  Status PublishNode(std::string_view nodeID, const postwick::store::NodeFields& fields,
                     std::chrono::seconds ttl) override {
    return rc_.PublishNode(nodeID, fields, ttl);
  }

 private:
  postwick::store::Client& rc_;
};

}  // namespace

std::shared_ptr<store> ClientStore(postwick::store::Client& rc) { return std::make_shared<clientStore>(rc); }

postwick::store::NodeFields StaticInfo(const config::Config& cfg) {
  return {
      {"distinct_dest_limit", cfg.DefaultDistinctDestLimit},
      {"null_sender_limit", cfg.DefaultNullSenderLimit},
      {"abuse_trip_threshold", cfg.AbuseTripThreshold},
      {"reputation_enabled", std::string(cfg.ReputationEnabled ? "true" : "false")},
  };
}

std::string UTCText(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

Provider::Provider(std::shared_ptr<store> rc, std::string nodeID, std::string mode, std::string version,
                   config::Defaults base, postwick::store::NodeFields staticInfo, std::chrono::milliseconds interval,
                   std::chrono::system_clock::time_point startedAt, Logger log, WallClock clock)
    : rc_(std::move(rc)),
      nodeID_(std::move(nodeID)),
      mode_(std::move(mode)),
      version_(std::move(version)),
      base_(base),
      staticInfo_(std::move(staticInfo)),
      interval_(interval),
      startedAt_(startedAt),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : SystemWallClock()),
      cur_(std::make_shared<const config::Defaults>(base)) {}

config::Defaults Provider::Current() const { return *cur_.load(); }

void Provider::Run(std::stop_token st) {
  cluster::RunEvery(std::move(st), interval_, [this] { RefreshOnce(); });
}

void Provider::RefreshOnce() {
  resolution r = resolve();
  cur_.store(std::make_shared<const config::Defaults>(r.values));
  publish(r.values, r.sharedOverride);
}

Provider::resolution Provider::resolve() const {
  auto shared = rc_->GetSharedDefaults();
  if (!shared) {
    log_.Warn("nodestate: failed to read shared defaults — keeping last-known", {Err(shared.error())});
    config::Defaults last = *cur_.load();
    return {last, last != base_};
  }

  resolution r{base_, false};
  for (const auto& [name, member] : config::DefaultsFields) {
    auto it = shared->find(std::string(name));
    if (it == shared->end()) continue;
    auto v = config::ParseInt(it->second);
    if (!v || *v <= 0) {
      log_.Warn("nodestate: ignoring invalid shared-default value", {{"field", name}, {"value", it->second}});
      continue;
    }
    if (*v != base_.*member) r.sharedOverride = true;
    r.values.*member = *v;
  }
  return r;
}

void Provider::publish(const config::Defaults& values, bool sharedOverride) {
  auto now = clock_();
  auto uptime = std::chrono::floor<std::chrono::seconds>(now - startedAt_).count();

  postwick::store::NodeFields fields;
  fields.reserve(7 + config::DefaultsFields.size() + staticInfo_.size());
  fields.emplace_back("node_id", nodeID_);
  fields.emplace_back("mode", mode_);
  fields.emplace_back("version", version_);
  fields.emplace_back("started_at", UTCText(startedAt_));
  fields.emplace_back("last_seen", UTCText(now));
  fields.emplace_back("uptime_secs", static_cast<int64_t>(uptime));
  fields.emplace_back("shared_override", std::string(sharedOverride ? "true" : "false"));
  for (const auto& [name, member] : config::DefaultsFields) fields.emplace_back(std::string(name), values.*member);
  for (const auto& entry : staticInfo_) fields.push_back(entry);

  // Three missed beats and the record is gone. A lifetime below one second
  // would round to an EXPIRE of 0, which deletes the record at once.
  auto ttl = std::chrono::ceil<std::chrono::seconds>(interval_ * 3);
  if (ttl < std::chrono::seconds(1)) ttl = std::chrono::seconds(1);
  if (auto st = rc_->PublishNode(nodeID_, fields, ttl); !st) {
    log_.Warn("nodestate: heartbeat publish failed", {Err(st.error()), {"node_id", nodeID_}});
  }
}

std::unique_ptr<Provider> New(std::shared_ptr<store> rc, std::string nodeID, std::string mode, std::string version,
                              config::Defaults base, postwick::store::NodeFields staticInfo,
                              std::chrono::milliseconds interval, std::chrono::system_clock::time_point startedAt,
                              Logger log, WallClock clock) {
  return std::make_unique<Provider>(std::move(rc), std::move(nodeID), std::move(mode), std::move(version), base,
                                    std::move(staticInfo), interval, startedAt, std::move(log), std::move(clock));
}

std::unique_ptr<Provider> New(postwick::store::Client& rc, std::string nodeID, std::string mode,
                              std::string version, config::Defaults base, postwick::store::NodeFields staticInfo,
                              std::chrono::milliseconds interval, std::chrono::system_clock::time_point startedAt,
                              Logger log, WallClock clock) {
  return New(ClientStore(rc), std::move(nodeID), std::move(mode), std::move(version), base, std::move(staticInfo),
             interval, startedAt, std::move(log), std::move(clock));
}

}  // namespace postwick::nodestate
