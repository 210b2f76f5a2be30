/*
 * Counts suspicious observations per source and new outbound connections per process in sliding
 * windows, and builds an event when a count reaches the policy's threshold. Observe and
 * Connections both prune old state first, then let add drop a bucket's expired points and store
 * the new one, and judge the count that is left. Buckets share one map, kept apart by the key
 * prefixes ports:, auth: and out:. stored_ must equal the number of points in all buckets, so
 * whatever adds or removes points adjusts it.
 */
#include "internal/ids/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/protocol/validation.h"

namespace ids {
namespace {

using base::json::Value;

// Limits on memory: whatever would pass one is not stored and raises Dropped.
constexpr size_t kMaxBuckets = 4096;
constexpr size_t kMaxBucketPoints = 10000;
constexpr int64_t kMaxPoints = 65536;
constexpr size_t kMaxSockets = 32768;
constexpr auto kForgetAfter = std::chrono::hours(1);
constexpr auto kAheadAllowed = std::chrono::seconds(2);
constexpr size_t kMaxListedPorts = 16;

base::Duration seconds(int64_t n) { return std::chrono::seconds(n); }

// The completed policy, or none when it is invalid or off.
std::optional<protocol::IDSPolicy> activePolicy(const protocol::IDSPolicy& policy) {
  protocol::NormalizedIDS normalized = protocol::NormalizeIDS(policy);
  if (!normalized.status || !normalized.policy.Enabled) return std::nullopt;
  return normalized.policy;
}

// The start time keeps a reused process id from inheriting the counts of its former holder.
std::string processKey(const Connection& c) { return fmt::format("{}/{}", c.PID, c.StartedAt.UnixNano()); }

}  // namespace

void Engine::prune(base::Time now) {
  const base::Time cutoff = now.Add(-kForgetAfter);
  std::erase_if(buckets_, [&](const auto& entry) {
    const bucket& b = entry.second;
    // Points stand in order of arrival, so back() is the one added last. A bucket without points,
    // such as one made by a success alone, goes at the next prune.
    const bool stale = b.points.empty() || b.points.back().at.Before(cutoff);
    if (stale) stored_ -= static_cast<int64_t>(b.points.size());
    return stale;
  });
  std::erase_if(sockets_, [&](const auto& entry) { return entry.second.Before(cutoff); });
}

void Engine::dropExpired(bucket& b, base::Time cutoff) {
  // oldest is the earliest time in the bucket; when even that is inside the window, the scan is
  // skipped.
  if (b.points.empty() || b.oldest.After(cutoff)) return;
  std::vector<point> kept;
  kept.reserve(b.points.size());
  base::Time oldest;
  // Arrival order need not be time order, so oldest is found anew: with a cutoff of 40, points at
  // 30, 50 and 45 leave 50 and 45, and oldest becomes 45.
  for (point& p : b.points) {
    if (p.at.After(cutoff)) {
      if (kept.empty() || p.at.Before(oldest)) oldest = p.at;
      kept.push_back(std::move(p));
      continue;
    }
    b.ids.erase(p.id);
    // Points can share a port, so it goes only with its last use; ports.size() is the port scan
    // count.
    if (p.port > 0 && --b.ports[p.port] == 0) b.ports.erase(p.port);
    --stored_;
  }
  b.points = std::move(kept);
  b.oldest = oldest;
}

// Returns null only when a new bucket would pass kMaxBuckets. A full point store still returns the
// bucket, so that its present count can be judged. The pointer must not be kept past the next
// prune, which may erase the bucket.
Engine::bucket* Engine::add(base::Time now, const std::string& key, int64_t windowSeconds,
                            const Observation& observation) {
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    if (buckets_.size() >= kMaxBuckets) {
      ++Dropped;
      return nullptr;
    }
    found = buckets_.emplace(key, bucket{}).first;
  }
  bucket& b = found->second;
  dropExpired(b, now.Add(-seconds(windowSeconds)));
  // A success is never stored as a point, and a repeated ID counts once while its first point is
  // kept.
  if (observation.Kind == "success" || b.ids.contains(observation.ID)) return &b;
  if (b.points.size() >= kMaxBucketPoints || stored_ >= kMaxPoints) {
    ++Dropped;
    return &b;
  }
  if (b.points.empty() || observation.At.Before(b.oldest)) b.oldest = observation.At;
  b.points.push_back({.at = observation.At, .port = observation.Port, .id = observation.ID});
  b.ids.insert(observation.ID);
  if (observation.Port > 0) ++b.ports[observation.Port];
  ++stored_;
  return &b;
}

namespace {

protocol::Event buildEvent(base::Time now, const std::map<int, int>& ports, base::Time firstSeen, int64_t count,
                           int64_t windowSeconds, std::string_view technique, const Observation& o) {
  Value::Array listed;
  for (const auto& [port, uses] : ports) {
    // The map is sorted, so the lowest 16 ports are listed.
    if (listed.size() == kMaxListedPorts) break;
    listed.push_back(Value::Int(port));
  }
  protocol::Event event{.Kind = "ids.detected",
                        .Severity = "high",
                        .Technique = std::string(technique),
                        .Summary = "Patrón de intrusión de red local: " + o.Kind,
                        .OccurredAt = now};
  event.Details = std::map<std::string, Value>{
      {"source", Value::String(o.Source)},
      {"detector", Value::String(o.Kind)},
      {"sensor", Value::String(o.Sensor)},
      {"count", Value::Int(count)},
      {"windowSeconds", Value::Int(windowSeconds)},
      {"firstSeenAt", Value::String(firstSeen.Format())},
      {"lastSeenAt", Value::String(o.At.Format())},
      {"ports", Value::MakeArray(std::move(listed))},
      {"evidenceId", Value::String(o.ID)},
      {"packetContent", Value::Bool(false)},
  };
  return event;
}

}  // namespace

std::vector<protocol::Event> Engine::Observe(base::Time now, const std::vector<Observation>& observations,
                                             const protocol::IDSPolicy& given) {
  std::optional<protocol::IDSPolicy> policy = activePolicy(given);
  if (!policy) return {};
  prune(now);
  std::vector<protocol::Event> events;
  for (Observation o : observations) {
    std::optional<IPAddress> source = usable(o.Source);
    if (!source || o.ID.empty()) continue;
    o.Source = canonical(*source);

    const bool isPort = o.Kind == "port";
    if (!isPort && o.Kind != "failure" && o.Kind != "success") continue;
    if (isPort && (o.Port < 1 || o.Port > 65535)) continue;
    const protocol::IDSThreshold& threshold =
        isPort ? policy->Thresholds.PortScan : policy->Thresholds.BruteForce;
    const std::string key = (isPort ? "ports:" : "auth:") + o.Source;

    const base::Duration window = seconds(threshold.WindowSeconds);
    // With a 60 s window at 12:00:00, times after 11:59:00 up to and including 12:00:02 pass. The
    // lower bound equals the cutoff that add gives dropExpired.
    if (!o.At.After(now.Add(-window)) || o.At.After(now.Add(kAheadAllowed))) continue;
    bucket* b = add(now, key, threshold.WindowSeconds, o);
    if (b == nullptr) continue;

    // Port scans count distinct ports, so 50 tries on one port are 1; for logins each stored
    // failure counts.
    const int64_t count = static_cast<int64_t>(isPort ? b->ports.size() : b->points.size());
    if (count < threshold.Count) continue;
    if (o.Kind == "success") {
      // With a Count of 5, the fifth failure alerts, the next success is reported and a second one
      // is not, until a new failure alert clears the flag.
      if (b->success) continue;
      b->success = true;
    } else {
      // After an alert at second 100, a 60 s window holds back the next one until second 160.
      if (!b->alerted.IsZero() && now.Sub(b->alerted) < window) continue;
      b->alerted = now;
      b->success = false;
    }
    // front() needs a stored point, which a threshold of at least 1 ensures.
    protocol::Event event = buildEvent(now, b->ports, b->points.front().at, count, threshold.WindowSeconds,
                                       isPort ? "T1046" : "T1110", o);
    if (o.Kind == "success") event.Details["successAfterFailures"] = Value::Bool(true);
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<protocol::Event> Engine::Connections(base::Time now, const std::vector<Connection>& connections,
                                                 const protocol::IDSPolicy& given,
                                                 const std::vector<Prefix>& prefixes) {
  std::optional<protocol::IDSPolicy> policy = activePolicy(given);
  if (!policy) return {};
  prune(now);
  const protocol::IDSThreshold& threshold = policy->Thresholds.Outbound;
  std::vector<protocol::Event> events;
  for (const Connection& c : connections) {
    // AddrText keeps the zone, so usable refuses a remote address that has one.
    std::optional<IPAddress> remote = usable(c.Remote.AddrText());
    if (!remote || !c.Outbound || c.PID <= 0) continue;
    if (c.StartedAt.IsZero() || c.StartedAt.After(now)) continue;
    if (now.Sub(c.StartedAt) > seconds(threshold.WindowSeconds)) continue;
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const Prefix& p) { return p.Contains(*remote); })) {
      continue;
    }

    const std::string process = processKey(c);
    const std::string socket = process + "/" + c.Local.Text() + "/" + c.Remote.Text();
    if (sockets_.contains(socket)) continue;
    if (sockets_.size() >= kMaxSockets) {
      ++Dropped;
      continue;
    }
    // Recorded before counting, so that a socket still open at the next poll is not counted again.
    sockets_.emplace(socket, now);

    const Observation o{.ID = socket, .Kind = "outbound", .Source = c.Local.AddrText(), .Sensor = "tcp-table",
                        .At = now};
    bucket* b = add(now, "out:" + process, threshold.WindowSeconds, o);
    if (b == nullptr) continue;
    const auto count = static_cast<int64_t>(b->points.size());
    // alerted is not cleared here, so a process alerts once for as long as its bucket exists.
    if (count < threshold.Count || !b->alerted.IsZero()) continue;
    b->alerted = now;
    protocol::Event event =
        buildEvent(now, b->ports, b->points.front().at, count, threshold.WindowSeconds, "T1021", o);
    auto& details = event.Details;
    details["techniques"] = Value::MakeArray({Value::String("T1021"), Value::String("T1570")});
    details["pid"] = Value::Int(c.PID);
    details["process"] = Value::String(c.Process);
    details["processStartedAt"] = Value::String(c.StartedAt.Format());
    details["destination"] = Value::String(canonical(*remote));
    details["responseEligible"] = Value::Bool(false);
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace ids
