/*
 * Builds the agent with its default view of the machine, and holds its event queue, its retry
 * delays and its start-up and removal checks. New fills in a finished object, and the environment
 * functions it installs are what the later methods call for time, randomness and the executable.
 * Events pass through emit, which stores them in State for the console and derives the local
 * detection list from them. Only the main task may change State; other tasks see isolation through
 * an immutable snapshot that is swapped atomically. That snapshot must be published again whenever
 * the isolation fields of State change.
 */
#include "internal/agent/agent.h"

#include <unistd.h>

#include <cmath>
#include <mutex>
#include <random>

#include "internal/agent/client.h"
#include "internal/agent/version.h"
#include "internal/base/exec.h"
#include "internal/base/gofmt.h"
#include "internal/base/hash.h"
#include "internal/enforce/hosts.h"
#include "internal/host/addresses.h"
#include "internal/host/facts.h"
#include "internal/host/neighbors.h"
#include "internal/posture/posture.h"
#include "internal/posture/system.h"
#include "internal/protocol/detections.h"
#include "internal/protocol/signed.h"

namespace agent {
namespace {

constexpr size_t kMaxPending = 200;
constexpr size_t kMaxDetections = 50;
constexpr auto kDetectionWindow = std::chrono::hours(24);

// One engine, seeded on first use, serves all callers. Drawing a number changes its state, so the
// lock must cover the draw.
double uniformRandom() {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::optional<std::string> ownExecutable() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts a long path without an error. A result that fills the
  // buffer may be cut, so it counts as unknown; the longest path accepted is 4095 bytes.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

Environment defaultEnvironment(const std::string& platform) {
  Environment env;
  env.random = uniformRandom;
  env.bootTime = host::BootTime;
  env.executable = ownExecutable;
  // The platform is captured by value because these functions outlive this call. Here the posture
  // host carries the caller's context, so cancelling it ends the commands; the harden function
  // below uses a host without one.
  env.collectPosture = [platform](const base::Context& context) {
    const posture::Collection found = posture::Collect(posture::Host(context), platform);
    return protocol::Posture{.Software = found.software, .Checks = found.checks, .Ports = found.ports};
  };
  env.hostname = host::Hostname;
  env.osVersion = host::OSVersion;
  env.addresses = [] {
    host::HostAddresses found = host::Addresses();
    return std::pair(std::move(found.IPs), std::move(found.MACs));
  };
  env.neighbors = host::Neighbors;
  env.harden = [platform](const std::string& check, bool undo) {
    const posture::Host system;
    return undo ? posture::Undo(system, platform, check) : posture::Fix(system, platform, check);
  };
  env.resolve = resolveHost;
  return env;
}

}  // namespace

base::Result<std::unique_ptr<Agent>> Agent::New(agent::State state, std::string statePath,
                                                std::shared_ptr<enforce::Runner> runner) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<Agent> agent(new Agent());
  // A state with neither server nor key is a local one and needs no key; if either is set, the key
  // must parse or no agent is made.
  if (!state.Server.empty() || !state.PublicKeyPEM.empty()) {
    auto key = protocol::ParsePublicKey(state.PublicKeyPEM);
    if (!key) return base::Fail(key.error());
    agent->key_ = *key;
  }
  agent->State = std::move(state);
  agent->StatePath = std::move(statePath);
  agent->Runner = std::move(runner);
  agent->Platform = std::string(kPlatform);
  agent->HostsPath = enforce::HostsPath(agent->Platform);
  agent->usb = newMacUSB();
  agent->Log = base::DiscardLog();
  agent->modules_.MakeEmpty();  // sent as {} until a module reports
  agent->Version = std::string(AgentVersion());
  agent->env = defaultEnvironment(agent->Platform);
  Agent* self = agent.get();
  agent->CompileClam = compileClam;
  // State is in place by now, so an agent that was isolated when it last saved has its endpoints
  // published before the client can dial. The client's function holds a plain pointer to the agent
  // and must not be called after the agent is gone.
  agent->publishIsolation();
  agent->client = newClient([self] { return self->isolationSnapshot(); });
  return agent;
}

Agent::~Agent() {
  // A posture command still running is ended, not waited for.
  postureContext_.Cancel();
  if (postureTask_.joinable()) postureTask_.join();
}

void Agent::log(const std::string& message) const {
  if (Log) Log(message);
}

// Callable from any task: the loaded pointer keeps its list alive while it is copied, even if a
// new one is published meanwhile.
std::vector<enforce::Endpoint> Agent::isolationSnapshot() const {
  auto snapshot = isolation_.load();
  return snapshot ? *snapshot : std::vector<enforce::Endpoint>{};
}

// Makes a new list each time instead of changing the old one, which a reader may still hold.
// Without isolation the list is empty.
void Agent::publishIsolation() {
  auto snapshot = std::make_shared<std::vector<enforce::Endpoint>>();
  if (State.Isolated) snapshot->assign(State.Endpoints.begin(), State.Endpoints.end());
  isolation_.store(std::move(snapshot));
}

void Agent::emit(std::string kind, std::string severity, std::string technique, std::string summary,
                 base::Time when, base::Map<base::json::Value> details) {
  emit(protocol::Event{.Kind = std::move(kind),
                       .Severity = std::move(severity),
                       .Technique = std::move(technique),
                       .Summary = std::move(summary),
                       .OccurredAt = when,
                       .Details = std::move(details)});
}

// The time is filled in before the detection is derived, so that both carry the same one. Room is
// made before the push, which keeps the queue at 200 or fewer, and the detection is derived before
// the event is moved away.
void Agent::emit(protocol::Event event) {
  const base::Time now = env.now();
  if (event.OccurredAt.IsZero()) event.OccurredAt = now.UTC();
  while (State.Pending.size() >= kMaxPending) State.Pending.erase(State.Pending.begin());
  auto detection = protocol::DetectionOf(event);
  State.Pending.push_back(std::move(event));
  if (!detection) return;
  // Raised before use, so from a counter of 0 the first detection gets 1. The counter lives in
  // State, apart from the list, so trimming the list does not reuse a number.
  detection->ID = ++State.DetectionSeq;
  State.Detections.push_back(*detection);
  State.Detections = RecentDetections(State.Detections, now);
}

base::Slice<protocol::Detection> RecentDetections(const base::Slice<protocol::Detection>& list,
                                                  const base::Time& now) {
  base::Slice<protocol::Detection> kept;
  kept.MakeEmpty();
  const base::Time oldest = now.Add(-std::chrono::duration_cast<base::Duration>(kDetectionWindow));
  for (const auto& detection : list) {
    // A detection exactly 24 hours old is still kept.
    if (!detection.Time.Before(oldest)) kept.push_back(detection);
  }
  // Drops from the front, so the list must run from oldest to newest: of 53 entries the first 3
  // go.
  if (kept.size() > kMaxDetections) kept.erase(kept.begin(), kept.end() - kMaxDetections);
  return kept;
}

// Doubles from backoffBase for failures 1 to 6 and uses backoffMax for any other count, which also
// keeps the shift small. The jitter factor runs from 0.8 up to 1.2. With the default intervals, 3
// failures give 4 s, so 3.2 to 4.8 s; from 7 on it is 60 s, so 48 s up to the cap of 60 s.
std::chrono::nanoseconds Agent::retryAfter(int failures) const {
  std::chrono::nanoseconds base = intervals.backoffMax;
  if (failures >= 1 && failures <= 6) base = intervals.backoffBase * (int64_t{1} << (failures - 1));
  const double factor = 0.8 + 0.4 * (env.random ? env.random() : 0.5);
  const auto delay = std::chrono::nanoseconds(static_cast<int64_t>(std::floor(static_cast<double>(base.count()) * factor)));
  return std::min(delay, intervals.backoffMax);
}

bool stoppedOnPurpose(const base::Time& lastAlive, const base::Time& bootTime, const base::Time& now,
                      std::chrono::nanoseconds interval) {
  // A start of the computer at or after the last sign of life explains the gap, and an unknown
  // time proves nothing, so neither is reported.
  if (lastAlive.IsZero() || bootTime.IsZero() || !bootTime.Before(lastAlive)) return false;
  // The division guards the multiplication: pollDelay can return the longest delay there is, and
  // three times that would overflow.
  const std::chrono::nanoseconds thrice =
      interval > std::chrono::nanoseconds::max() / 3 ? std::chrono::nanoseconds::max() : 3 * interval;
  // With a 30 s interval, thrice is 90 s and the floor of 120 s applies; with 60 s the limit is
  // 180 s. The gap must exceed it.
  const std::chrono::nanoseconds least = std::max<std::chrono::nanoseconds>(thrice, std::chrono::seconds(120));
  return now.Sub(lastAlive) > least;
}

void Agent::checkContinuity() {
  // This must be the interval that the agent really polls by, or a slow poll would look like a
  // stop.
  const std::chrono::nanoseconds interval =
      pollDelay(State.Policy ? State.Policy->Document.PollSeconds : 0, std::chrono::seconds(30));
  const std::string severity = State.Policy && State.Policy->Document.Tamper.Enabled ? "high" : "low";
  const base::Time boot = env.bootTime ? env.bootTime() : base::Time();
  const base::Time now = env.now();
  if (stoppedOnPurpose(State.AliveAt, boot, now, interval)) {
    const auto stopped = std::chrono::round<std::chrono::seconds>(now.Sub(State.AliveAt));
    emit("agent.stopped", severity, "T1562.001",
         "El agente estuvo detenido " + base::FormatDuration(stopped) + " sin que el equipo se reiniciara", {},
         {{"seconds", base::json::Value::Int(stopped.count())}});
  }
  const auto executable = env.executable ? env.executable() : std::nullopt;
  if (!executable) return;
  auto hashed = base::Sha256FileHex(*executable);
  const std::string hash = hashed ? *hashed : "";
  // A new version explains a new hash, so hashes are compared only within one version and only
  // once one has been saved.
  if (State.SelfVersion == Version && !State.SelfHash.empty() && hash != State.SelfHash) {
    emit("agent.tamper", "high", "T1562.001", "El binario del agente cambió sin una actualización", {},
         {{"path", base::json::Value::String(*executable)}, {"sha256", base::json::Value::String(hash)}});
  }
  // Saved after the comparison, so a change is reported once and then becomes the new reference.
  State.SelfVersion = Version;
  State.SelfHash = hash;
}

// A missing code is refused before the key is parsed, so the user gets that message and not a key
// error. The agent's id goes into the check along with the code and the time.
base::Status AuthorizeRemoval(const State& state, std::string_view code, const base::Time& now) {
  if (!state.Policy || !state.Policy->Document.Tamper.Enabled) return {};
  if (code.empty()) return base::Fail("la política exige un código de desinstalación de la consola");
  auto key = protocol::ParsePublicKey(state.PublicKeyPEM);
  if (!key) return base::Fail(key.error());
  return protocol::CheckRemovalCode(*key, code, state.AgentID, now);
}

}  // namespace agent
