// The driver pre-filter's records: the connection to the file-system filter
// driver, the decider that answers its questions, and the refusals handed to
// the main task.
//
// Threads: prefilterState belongs to the agent's main task, which alone
// touches started, mode and the decider handle. policy, analyze and status
// are atomic because the connection task, the serving side and the warmer
// read them (the connection task writes status) while the main task replaces
// them. Refusals reach the main task only through hits. The connection task
// is joined when the record goes away, before the warmer and the decider.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/agent/hold_driver.h"
#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/prefilter/decider.h"
#include "internal/prefilter/warmer.h"

namespace agent {

// One open connection to the driver's port.
class prefilterPort {
 public:
  virtual ~prefilterPort() = default;
  // Answers the driver's questions with answer until the connection ends or
  // the context does; returns why serving ended.
  virtual base::Status Serve(const base::Context& context,
                             const std::function<prefilter::Decision(const prefilter::Asked&)>& answer) = 0;
};

using prefilterConnect = std::function<base::Result<std::unique_ptr<prefilterPort>>()>;

// The platform's port: Connect of the prefilter package. Where the port
// opens, this build cannot serve it and fails with ErrNoDriver.
base::Result<std::unique_ptr<prefilterPort>> connectDriver();

// A refusal for the main task: the driver's question and its answer.
struct prefilterHit {
  prefilter::Asked asked;
  prefilter::Decision decision;
};

struct prefilterState {
  std::atomic<std::shared_ptr<const prefilter::Policy>> policy;
  std::atomic<std::shared_ptr<const std::string>> status;  // the connection's health text
  base::Channel<prefilterHit> hits{256};
  bool started = false;  // decider, warmer and connection task (once per agent object)
  prefilterConnect connect = connectDriver;
  std::atomic<std::shared_ptr<const prefilter::AnalyzeFunc>> analyze;
  std::string mode;  // the engine key the decider's cache was filled under
  std::shared_ptr<prefilter::Decider> decider;
  std::unique_ptr<prefilter::Warmer> warmer;
  // Waits after a failed connection and after a lost one; tests shorten them.
  std::chrono::nanoseconds retry{std::chrono::seconds(30)};
  std::chrono::nanoseconds reconnect{std::chrono::seconds(1)};
  driverTask connection;  // last: it stops first

  // The connection task's body, until the context ends.
  void serve(const base::Context& context);
  void publish(std::string text) { status.store(std::make_shared<const std::string>(std::move(text))); }
};

}  // namespace agent
