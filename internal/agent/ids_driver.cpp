// The IDS driver: applies the policy's IDS settings, keeps the installed
// address blocks in line with them and with a fresh inventory of addresses
// never to block, polls the host source every 2 seconds on a task of its
// own, feeds the detection engine and blocks attackers in block mode.
//
// Blocking fails open: without a complete inventory at most 15 seconds old
// nothing is blocked and the blocks in force are removed.
#include "internal/agent/ids_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <stop_token>
#include <system_error>

#include "internal/agent/agent.h"
#include "internal/agent/background.h"
#include "internal/agent/enroll.h"
#include "internal/enforce/ids_plan.h"
#include "internal/ids/command_runner.h"
#include "internal/protocol/validation.h"

namespace agent {
namespace {

using base::json::Value;

constexpr auto kPollEvery = std::chrono::seconds(2);
constexpr auto kInventoryMaxAge = std::chrono::seconds(15);
constexpr size_t kMaxLeases = 256;
constexpr char kNoConsoleLimit[] = "sin consola: solo detección";

// first and second as one error; second alone when there is no first.
base::Error joinError(const std::optional<base::Error>& first, const base::Error& second) {
  if (!first) return second;
  return base::Error::Join({*first, second});
}

// The inventory of addresses never to block is complete and fresh enough
// to block by.
bool inventoryInForce(const idsWatch& watch, base::Time now) {
  return !watch.safetyErr && !watch.safetyAt.IsZero() && now.Sub(watch.safetyAt) <= kInventoryMaxAge;
}

// Keeps of leases, in order, those that may stay installed at now: the IDS
// blocks, the inventory is in force and does not protect the lease's
// address, and the lease has not ended. Any other lease would have the
// whole plan refused. A change clears applied: the installed set no longer
// matches.
void keepLeasesInForce(base::Slice<enforce::IDSLease>& leases, idsWatch& watch, base::Time now) {
  const bool blocking = watch.policy.Enabled && watch.policy.Mode == "block";
  const bool inventory = inventoryInForce(watch, now);
  std::vector<enforce::IDSLease> kept;
  for (const enforce::IDSLease& lease : leases) {
    if (blocking && inventory && lease.Until.After(now) && enforce::SafeIDSAddress(lease.IP, watch.protectedIPs)) {
      kept.push_back(lease);
    }
  }
  if (!std::ranges::equal(kept, leases)) {
    leases = std::move(kept);
    watch.applied = false;
  }
}

}  // namespace

const base::Error& errNoConsole() {
  static const base::Error e("sin consola: bloqueo suspendido");
  return e;
}

std::unique_ptr<idsWatch> newIDSWatch() { return std::make_unique<idsWatch>(); }

base::Result<std::vector<std::string>> resolveWithin(const base::Context& context, const hostResolver& resolve,
                                                     const std::string& host) {
  using Answer = base::Result<std::vector<std::string>>;
  if (const base::Status ended = context.Err(); !ended) return base::Fail(ended.error());
  if (!resolve) return base::Fail("sin resolución de nombres");
  const base::Channel<Answer> answer(1);
  try {
    // On a process-owned task, not the poll's: the system resolver cannot be
    // interrupted, and the poll must end by its deadline. The task owns
    // copies of all it touches; an answer that comes late lands in a queue
    // nobody reads.
    startBackground([answer, resolve, host](const base::Context&) { answer.TrySend(resolve(host)); });
  } catch (const std::system_error& e) {
    return base::Fail(std::string("no se pudo iniciar la resolución: ") + e.what());
  }
  std::optional<Answer> got;
  base::Select(context.clock())
      .OnRecv(answer, [&](std::optional<Answer> value) { got = std::move(value); })
      .OnDone(context, [] {})
      .Wait();
  if (got) return std::move(*got);
  const base::Status ended = context.Err();
  return base::Fail(ended ? base::Error("resolución interrumpida") : ended.error());
}

idsResult pollIDS(const base::Context& context, idsPoll poll) {
  idsResult result{.cursor = std::move(poll.cursor), .version = poll.version};
  result.sample = poll.source->Poll(context, poll.now, result.cursor);
  ids::Sample& sample = result.sample;

  // The console must stay reachable: its addresses are never blocked, and
  // without them nothing is.
  std::optional<base::Error> resolveError;
  if (!poll.server.empty()) {
    const std::optional<serverAddress> server = parseServer(poll.server);
    if (!server) {
      resolveError = base::Error("URL de consola no válida");
    } else if (auto found = resolveWithin(context, poll.resolve, server->host); !found || found->empty()) {
      resolveError = base::Error("no se pudo resolver la consola; bloqueo suspendido");
    } else {
      sample.Protected.insert(sample.Protected.end(), found->begin(), found->end());
    }
  } else if (poll.mode == "block") {
    sample.Limit = sample.Limit.empty() ? kNoConsoleLimit : sample.Limit + "; " + kNoConsoleLimit;
    sample.SafetyError = joinError(sample.SafetyError, errNoConsole());
  }
  for (const enforce::Endpoint& endpoint : poll.endpoints) sample.Protected.push_back(endpoint.IP);
  if (resolveError) sample.SafetyError = joinError(sample.SafetyError, *resolveError);
  return result;
}

void Agent::syncIDS(const base::Context& context, const base::Time& now) {
  if (!ids) ids = newIDSWatch();
  idsWatch& watch = *ids;

  protocol::IDSPolicy section;
  int64_t version = 0;
  if (State.Policy) {
    section = State.Policy->Document.IDS;
    version = State.Policy->Version;
  }
  protocol::NormalizedIDS settings = protocol::NormalizeIDS(std::move(section));
  if (!settings.status) settings.policy.Enabled = false;

  if (version != watch.version || settings.policy != watch.policy) {
    if (!settings.policy.Enabled || !watch.policy.Enabled) {
      // The first synchronisation after a start always lands here, so the
      // log evidence is read afresh on every start.
      State.IDSCursor = {};
      if (dynamic_cast<const ids::HostSource*>(watch.source.get()) != nullptr) watch.source.reset();
    }
    watch.lastError.clear();
    watch.version = version;
    watch.policy = settings.policy;
    watch.engine = ids::Engine::New();
    watch.applied = false;
  }
  // Reported after the change forgot the last error, so that invalid
  // settings are reported once.
  if (!settings.status) idsError(settings.status.error());

  const bool on = watch.policy.Enabled;
  if (!on && !State.IDSOwned && State.IDSLeases.empty()) {
    modules_["ids"] = "apagado";
    return;
  }
  if (!live_) return;
  if (enforce::IsDryRun(*Runner) && !watch.source) {
    modules_["ids"] = "simulado";
    return;
  }

  keepLeasesInForce(State.IDSLeases, watch, now);
  if (!watch.applied) {
    State.IDSOwned = true;
    if (auto saved = State.Save(StatePath); !saved) {
      idsError(saved.error());
      return;
    }
    if (auto done = enforce::ApplyIDS(context, *Runner, Platform, on, State.IDSLeases, watch.protectedIPs, now);
        !done) {
      idsError(done.error());
      return;
    }
    watch.applied = true;
    if (!on) {
      State.IDSOwned = false;
      (void)State.Save(StatePath);
      modules_["ids"] = "apagado";
      return;
    }
  }

  if (!on || watch.busy || now.Before(watch.next)) return;
  if (!watch.source) watch.source = std::make_shared<ids::HostSource>(Platform, std::make_shared<ids::CommandRunner>());
  watch.busy = true;
  watch.next = now.Add(kPollEvery);

  idsPoll poll{.source = watch.source,
               .now = now,
               .cursor = State.IDSCursor,
               .server = State.Server,
               .mode = watch.policy.Mode,
               .endpoints = std::vector<enforce::Endpoint>(State.Endpoints.begin(), State.Endpoints.end()),
               .version = watch.version,
               .resolve = env.resolve};
  startBackground([poll = std::move(poll), context, limit = watch.pollLimit,
                   results = watch.results](const base::Context& process) mutable {
    const base::Context bounded = base::WithTimeout(context, limit);
    const std::stop_callback atExit(process.StopToken(), [bounded] { bounded.Cancel(); });
    idsResult result = pollIDS(bounded, std::move(poll));
    bounded.Cancel();
    // Only one poll is in flight, so the queue has room; a poll that
    // outlives its agent leaves its result there and ends.
    results.TrySend(std::move(result));
  });
}

void Agent::handleIDS(const base::Context& context, const base::Time& now, idsResult result) {
  if (!ids) return;
  idsWatch& watch = *ids;
  watch.busy = false;
  // A result of settings no longer in force.
  if (!State.Policy || result.version != State.Policy->Version || !watch.policy.Enabled) return;

  ids::Sample& sample = result.sample;
  State.IDSCursor = std::move(result.cursor);
  watch.protectedIPs = sample.Protected;
  watch.safetyErr = sample.SafetyError;
  watch.safetyAt = now;

  std::string status = "activo: " + watch.policy.Mode;
  if (!sample.Limit.empty()) status += " (" + sample.Limit + ")";
  modules_["ids"] = std::move(status);

  // A missing console only limits the module; the status says so.
  std::vector<base::Error> errors = sample.Errors;
  if (sample.SafetyError && !sample.SafetyError->Is(errNoConsole())) errors.push_back(*sample.SafetyError);
  if (errors.size() == 1) idsError(errors.front());
  if (errors.size() > 1) idsError(base::Error::Join(errors));

  const uint64_t dropped = watch.engine.Dropped;
  std::vector<protocol::Event> events = watch.engine.Observe(now, sample.Records, watch.policy);
  std::vector<protocol::Event> outbound = watch.engine.Connections(now, sample.Connections, watch.policy, sample.LAN);
  events.insert(events.end(), std::make_move_iterator(outbound.begin()), std::make_move_iterator(outbound.end()));
  if (watch.engine.Dropped > dropped) {
    idsError(base::Error("IDS saturado: se omitieron metadatos por límites de memoria"));
  }
  // A burst of attackers costs one save and one rebuild of the block set,
  // however many leases it adds.
  idsDue due;
  for (protocol::Event& event : events) idsDetection(now, std::move(event), due);
  if (!due.blocks.empty()) installIDSBlocks(context, now, std::move(due.blocks));
  // Reported after the block events, as blocking one attacker at a time
  // would: the limit's one event must not be the oldest of a burst that
  // fills the event queue.
  if (due.leaseLimit) idsError(base::Error(fmt::format("límite de {} bloqueos IDS", kMaxLeases)));

  if (auto saved = State.Save(StatePath); !saved) idsError(saved.error());
}

void Agent::idsDetection(const base::Time& now, protocol::Event event, idsDue& due) {
  std::string technique = event.Technique;
  base::Map<Value> details = event.Details;
  emit(std::move(event));

  if (!ids || ids->policy.Mode != "block") return;
  idsWatch& watch = *ids;
  if (const auto eligible = details.find("responseEligible");
      eligible != details.end() && eligible->second.type() == Value::Type::Bool && !eligible->second.asBool()) {
    return;
  }
  // Without a console there is nothing to protect it with: detection only,
  // which the status already shows.
  if (watch.safetyErr && watch.safetyErr->Is(errNoConsole())) return;
  if (!inventoryInForce(watch, now)) {
    idsError(base::Error("inventario de exclusiones no disponible; sin bloqueo"));
    return;
  }
  const auto source = details.find("source");
  const std::string sourceText =
      source != details.end() && source->second.type() == Value::Type::String ? source->second.text() : "";
  const base::Result<std::string> address = enforce::SafeIDSAddress(sourceText, watch.protectedIPs);
  if (!address) return;
  // A block is never extended or doubled.
  if (std::ranges::any_of(State.IDSLeases, [&](const enforce::IDSLease& lease) { return lease.IP == *address; })) {
    return;
  }
  if (State.IDSLeases.size() >= kMaxLeases) {
    due.leaseLimit = true;
    return;
  }

  const base::Time until = now.Add(std::chrono::minutes(watch.policy.BlockMinutes)).UTC();
  State.IDSLeases.push_back({.IP = *address, .Until = until});
  due.blocks.push_back(
      {.address = *address, .until = until, .technique = std::move(technique), .details = std::move(details)});
}

void Agent::installIDSBlocks(const base::Context& context, const base::Time& now, std::vector<idsBlock> due) {
  idsWatch& watch = *ids;
  watch.applied = false;
  // Only the tick removes ended leases, and this poll's inventory may
  // protect an address blocked before: left in, either would have the plan
  // refused, and the new blocks would wait for the next tick unannounced.
  keepLeasesInForce(State.IDSLeases, watch, now);
  // What the plan installs is recorded first. A poll runs only after the
  // empty block set was installed, which saved the ownership already; the
  // new leases themselves need no record, as every start drops the leases
  // and rebuilds the set, so they reach the disk with the poll's one save.
  if (!State.IDSOwned) {
    State.IDSOwned = true;
    if (auto saved = State.Save(StatePath); !saved) {
      idsError(saved.error());
      return;
    }
  }
  if (auto done = enforce::ApplyIDS(context, *Runner, Platform, true, State.IDSLeases, watch.protectedIPs, now);
      !done) {
    // The leases stay; the next synchronisation installs those that still qualify.
    idsError(done.error());
    return;
  }
  watch.applied = true;

  for (idsBlock& block : due) {
    block.details["expiresAt"] = Value::String(block.until.Format());
    block.details["policyVersion"] = Value::Int(watch.version);
    block.details["operation"] = Value::String("temporary IP block rule installed");
    emit("ids.blocked", "high", block.technique, fmt::format("Regla IDS temporal para {}", block.address), now,
         std::move(block.details));
  }
}

void Agent::idsError(const base::Error& error) {
  const std::string& text = error.message();
  if (!ids || ids->lastError != text) emit("module.error", "low", "", "IDS: " + text, {});
  if (ids) ids->lastError = text;
  modules_["ids"] = "error: " + text;
}

base::Status Agent::cleanupIDS(const base::Context& context) {
  if (!State.IDSOwned && State.IDSLeases.empty()) return {};
  if (auto done = enforce::ApplyIDS(context, *Runner, Platform, false, {}, {}, env.now()); !done) return done;
  // A dry run removed nothing: what the state records is still installed.
  if (enforce::IsDryRun(*Runner)) return {};
  State.IDSLeases.clear();
  State.IDSOwned = false;
  return State.Save(StatePath);
}

}  // namespace agent
