// The behaviour telemetry driver's pieces outside the agent object: what the
// watcher task hands to the main task, the running watcher, and the task.
//
// Threads: the watcher task touches only what watcherLinks and its
// activityState give it (the tracker under its own lock, the behaviors queue,
// the scanner's atomic overflow counter and the atomic stats); everything
// else belongs to the agent's main task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/onaccess/scanner.h"
#include "internal/protocol/policy.h"
#include "internal/telemetry/activity.h"
#include "internal/telemetry/behavior.h"
#include "internal/telemetry/tracker.h"

namespace agent {

// One delivery from the watcher task to the main task.
struct observed {
  telemetry::Chain chain;                    // root first, the acting process last; never empty
  std::vector<telemetry::Behavior> matches;  // the rules that matched, in rule order
  base::Map<base::json::Value> details;      // "file" or "remote"; none for a launch
  std::optional<base::Error> failure;        // the watcher stopped on its own; nothing else is set
  // When the acting process started, as known at delivery (the tracker's
  // record, else the system); zero when unknown. A process is ended only
  // while its id still names a process that started then.
  base::Time started;
  uint64_t run = 0;  // the watcher run that delivered it
};

// What the watcher task shares with the agent.
struct watcherLinks {
  std::shared_ptr<telemetry::Tracker> tracker;
  base::Channel<observed> behaviors;
  std::shared_ptr<onaccess::Scanner> scanner;  // Stats.Overflow counts deliveries dropped on a full queue
  int64_t self = 0;                            // the agent's own process id
  uint64_t run = 0;
};

// A running watcher. Dropping it cancels its context and waits for its task,
// which ends promptly: cancelling kills the tool's whole process group.
struct activityState {
  activityState(const base::Context& parent, telemetry::ActivityConfig config);
  ~activityState() { context.Cancel(); }
  activityState(const activityState&) = delete;
  activityState& operator=(const activityState&) = delete;

  // Whether the task has ended, waiting at most wait for it.
  bool Ended(std::chrono::nanoseconds wait) const;

  const telemetry::ActivityConfig config;
  const std::shared_ptr<telemetry::ActivityStats> stats = std::make_shared<telemetry::ActivityStats>();
  const base::Context context;         // cancelling it stops the watcher
  const base::Channel<bool> done{1};   // closed when the task has ended
  std::jthread task;                   // last, so that it is joined first
};

// The watcher configuration of a policy's behaviour section: files and
// network on unless set false, the event budget with 0 or less read as 2000.
telemetry::ActivityConfig activityConfig(const protocol::BehaviorSection& section);

// A chain of processes as an event detail: a list of process records.
base::json::Value chainValue(const telemetry::Chain& chain);

// Starts the watcher task under a child of parent.
std::unique_ptr<activityState> startWatcher(const base::Context& parent, telemetry::ActivityConfig config,
                                            watcherLinks links);

}  // namespace agent
