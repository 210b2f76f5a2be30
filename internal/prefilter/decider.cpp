/*
 * Tries its answers in a fixed order: switched off, excluded, system file, unreadable, then the
 * file's verdict weighed against the policy. The policy is applied after the cache, so changing it
 * needs no new analysis. The first caller for a stamp analyses the file while later ones wait on
 * its shared future.
 */
#include "internal/prefilter/decider.h"

#include <thread>

#include "internal/engine/path_facts.h"

namespace prefilter {

Decider::Decider(AnalyzeFunc analyze, ClamFunc clam) : analyze_(std::move(analyze)), clam_(std::move(clam)) {}

Decision Decider::Decide(const Policy* policy, const std::string& path) {
  if (policy == nullptr || ((policy->Mode.empty() || policy->Mode == "off") && !policy->Hold)) {
    return {.Allow = true, .Reason = "off"};
  }
  if (policy->Exclusions.Match(path)) return {.Allow = true, .Reason = "excluded"};
  if (engine::SystemFile(path)) return {.Allow = true, .Reason = "system"};
  auto stamp = filestamp::Of(path);
  if (!stamp) return {.Allow = true, .Reason = "unreadable"};

  verdict v = verdictFor(path, *stamp);
  Decision d{.Result = std::move(v.result)};
  const std::string& sha = d.Result.SHA256;
  auto askHold = [&](const std::string& hash) {
    sandboxhold::Answer a = policy->Hold(path, hash);
    d.Allow = a.allow;
    d.Reason = "sandbox:" + a.reason;
  };
  // Without a hash the two lists can't be searched, so only the hold can deny.
  if (sha.empty()) {
    if (policy->Hold) {
      askHold("");
    } else {
      d.Allow = true;
      d.Reason = "unreadable";
    }
    return d;
  }
  const bool enforce = policy->Mode == "enforce";
  // Allowed is tested first, so a hash in both lists is allowed.
  if (policy->Allowed.contains(sha)) {
    d.Allow = true;
    d.Reason = "allowed";
  } else if (policy->Indicators.contains(sha)) {
    d.Reason = "indicator";
  } else if (enforce && !v.clam.empty()) {
    d.Reason = "clamav";
    d.Signature = v.clam;
  } else if (enforce && d.Result.Verdict == "malicious" && !d.Result.Partial) {
    d.Reason = "engine";
  } else if (policy->Hold) {
    askHold(sha);
    if (d.Allow) d.Reason = "clean";
  } else {
    d.Allow = true;
    d.Reason = "clean";
  }
  return d;
}

Decider::verdict Decider::analyze(const std::string& path) {
  // The ClamAV scan runs beside the engine analysis.
  std::optional<std::string> hit;
  // Declared after hit, so it is joined before hit goes away even if the analysis throws.
  std::jthread clam;
  if (clam_) clam = std::jthread([&] { hit = clam_(path); });
  verdict v{.result = analyze_(path)};
  if (clam.joinable()) clam.join();
  if (hit) v.clam = *hit;
  return v;
}

Decider::verdict Decider::verdictFor(const std::string& path, const filestamp::Stamp& stamp) {
  std::promise<verdict> promise;
  uint64_t generation;
  {
    std::unique_lock lock(mu_);
    if (auto it = cache_.find(stamp); it != cache_.end()) return it->second;
    if (auto it = inFlight_.find(stamp); it != inFlight_.end()) {
      pending waiting = it->second;
      // The analysing caller needs this lock before it fulfils the promise, so waiting with it
      // held would deadlock.
      lock.unlock();
      return waiting.get();
    }
    inFlight_.emplace(stamp, promise.get_future().share());
    generation = generation_;
  }
  verdict v = analyze(path);
  {
    std::lock_guard lock(mu_);
    // After a Reset the entry under this stamp may belong to a newer analysis, which an older one
    // must not erase.
    if (generation == generation_) {
      if (cache_.size() > kMaxCachedVerdicts) cache_.clear();
      cache_[stamp] = v;
      inFlight_.erase(stamp);
    }
  }
  promise.set_value(v);
  return v;
}

void Decider::Reset() {
  std::lock_guard lock(mu_);
  cache_.clear();
  inFlight_.clear();
  ++generation_;
}

}  // namespace prefilter
