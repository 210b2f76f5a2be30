// "vantor-agent run": the background service, its supervised child role,
// the agent's work and the wait for an identity.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/state.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/enforce/runner.h"
#include "internal/update/store.h"

namespace cli {

// The enrolment request that configure leaves for the running service.
struct enrollment {
  std::string server;
  std::string token;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("server", &enrollment::server), field("token", &enrollment::token));
  }
};

// The folder that holds the state file; "." for a bare file name.
std::string stateFolder(const std::string& statePath);
// "enroll.json" and the folder "update" beside the state file.
std::string enrollmentPath(const std::string& statePath);
std::string updatesPath(const std::string& statePath);
// Where an identity replaced by a new token is set aside:
// statePath + ".prev-YYYYMMDDTHHMMSS.NNNNNNNNNZ" (UTC).
std::string previousPath(const std::string& statePath, const base::Time& at);

// The command runner of the agent: one that only records the steps for a dry run.
std::shared_ptr<enforce::Runner> newRunner(bool dryRun);

// The pauses of the identity wait; tests shorten them.
struct identityWaits {
  std::chrono::nanoseconds idle{std::chrono::seconds(5)};
  std::chrono::nanoseconds failed{std::chrono::seconds(30)};  // after a failed enrolment
};

struct waitedState {
  agent::State state;
  std::string path;  // where it is saved
};

// Waits until an identity exists: the saved state, a new enrolment from the
// request, or (without a request) a valid local policy, whose state is then
// kept in "local-state.json". Returns the context's error when it ends first.
base::Result<waitedState> waitForState(const base::Context& context, const std::string& statePath,
                                       const identityWaits& waits = {});

// The agent's work: the identity wait, then the service loop.
base::Status runAgent(const base::Context& context, const std::string& statePath, bool dryRun,
                      const std::optional<update::Store>& store, const identityWaits& waits = {});

// The supervised child: stops when standard input ends; the status to end
// the process with (75 after staging, 76 when the console refuses the
// agent, 0 when stopped). Another error ends the process through the fatal
// log path.
int runChild(const base::Context& context, const std::string& statePath, bool dryRun,
             const std::optional<update::Store>& store);

// The run command; args are the process arguments after the program name.
int Run(const base::Context& context, const std::string& statePath, bool dryRun, const std::vector<std::string>& args);

}  // namespace cli
