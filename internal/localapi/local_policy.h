// A computer protected without a console: the local policy an administrator
// sets ("local-policy.json" beside the state file), the agent state kept under
// it ("local-state.json"), and the shield settings laid over a console policy.
//
// Functions here read and write files of the state folder only; none keeps
// state of its own. Writers run while the agent is paused (see service.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agent/state.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/enforce/runner.h"
#include "internal/localapi/wire.h"
#include "internal/protocol/local_policy.h"
#include "internal/protocol/policy.h"

namespace localapi {

// The content of "local-policy.json".
struct storedPolicy {
  int64_t Version = 0;  // 1 for the first local policy, one more at each change
  base::Time SetAt;
  std::string SetBy;  // the administrator's user name
  protocol::LocalPolicy Policy;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("version", &storedPolicy::Version), field("setAt", &storedPolicy::SetAt),
                  field("setBy", &storedPolicy::SetBy), field("policy", &storedPolicy::Policy));
  }
};

std::string LocalPolicyPath(const std::string& statePath);
std::string LocalStatePath(const std::string& statePath);

// Reads and validates (normalising) the local policy. The record comes back
// as far as it was decoded, with the first error of reading, decoding and
// validating; callers take any error as "no local policy".
std::pair<storedPolicy, base::Status> readLocalPolicy(const std::string& statePath);

// Writes the record indented, 0600, through a synced temporary sibling and a
// rename, the folder made private first.
base::Status writeLocalPolicy(const std::string& statePath, const storedPolicy& stored);

// The state the agent runs with under the local policy: "local-state.json"
// (a new state when missing) without any console identity, its policy the
// local policy's document for platform. Errors: the local policy's, or a
// local state that does not load.
base::Result<agent::State> LocalState(const std::string& statePath, std::string_view platform);

// Removes "local-policy.json", then "local-state.json"; a missing file is no
// error, the first other one is returned.
base::Status ForgetLocal(const std::string& statePath);

// Undoes what the agent changed under the local policy (logged, never
// fatal) and then removes the local files (ForgetLocal's result).
base::Status LeaveLocal(const base::Context& context, const std::string& statePath,
                        std::shared_ptr<enforce::Runner> runner, std::string_view platform);

// The base with the patch laid over it. An empty patch is the personal
// default profile; {"profile":"personal-default"} alone is too. Otherwise the
// patch is decoded strictly over a deep copy of base (members replace
// fields, nested objects merge, a list is replaced whole, null empties a
// list and leaves a scalar), categories not given are dropped when the web
// mode leaves the DNS modes, and the result is validated. On error the base
// comes back with it.
std::pair<protocol::LocalPolicy, base::Status> mergePolicy(std::string_view patch, const protocol::LocalPolicy& base);

// The shield settings a console document amounts to (firewall rules and web
// domains are not taken).
protocol::LocalPolicy shieldsOf(const protocol::PolicyDocument& document);

// A module status text as a state ("active", "off", "error", "unavailable")
// and its detail.
ModuleState moduleState(std::string_view text);

// The six shields ("files", "web", "firewall", "ransomware", "usb", "ids") of
// a policy document, from the module status texts.
base::Map<Shield> shields(const base::Map<std::string>& modules, const protocol::PolicyDocument& document);

}  // namespace localapi
