// The agent's persisted state: identity with the console, the applied
// policy, what still has to be sent, and every snapshot needed to undo a
// change made to the system. One JSON document, written whole.
//
// Ownership: a State is a plain value. While the agent runs only its main
// task changes it and calls Save; other processes read and write the file
// through Load and Save alone, and the atomic replace keeps their reads whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/appcontrol/state.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/slice.h"
#include "internal/base/time.h"
#include "internal/detect/canaries.h"
#include "internal/enforce/records.h"
#include "internal/ids/cursor.h"
#include "internal/protocol/local_policy.h"
#include "internal/protocol/policy.h"
#include "internal/protocol/records.h"
#include "internal/webfilter/snapshot.h"

namespace agent {

struct State {
  std::string Server;  // console base address without a trailing "/"; empty: local policy
  std::string AgentID;
  std::string AgentToken;
  std::string PublicKeyPEM;
  std::optional<protocol::Policy> Policy;
  bool Isolated = false;
  appcontrol::State AppControl;
  base::Slice<std::string> Commands;  // the last 500 command identifiers, oldest first
  detect::Canaries Canaries;
  base::Slice<std::string> Volumes;
  std::string EnrollmentTokenSHA256;
  std::string Company;
  std::optional<enforce::SystemFirewall> SystemFirewall;
  std::optional<protocol::LocalPolicy> ShieldOverrides;
  std::optional<base::Time> ContactAt;  // absent until the first successful check-in
  base::Map<std::string> Modules;
  base::Slice<enforce::Endpoint> Endpoints;
  base::Slice<protocol::Event> Pending;  // at most 200
  base::Slice<protocol::Detection> Detections;
  uint64_t DetectionSeq = 0;
  base::Time PostureAt;
  base::Slice<std::string> Restored;
  base::Time ScanAt;
  base::Slice<std::string> Scanning;
  base::Time AliveAt;
  std::string SelfVersion;
  std::string SelfHash;
  base::Slice<protocol::Result> Results;
  base::Time ClamAVCheckedAt;
  base::Time DefinitionsCheckedAt;
  std::optional<protocol::DefinitionsStatus> Definitions;
  std::optional<webfilter::Snapshot> DNS;
  base::Slice<enforce::AppFirewallSnapshot> ApplicationFirewall;
  base::Slice<enforce::FirewallProfile> FirewallBefore;
  base::Map<std::string> PFTokens;
  uint64_t LogonCursor = 0;
  ids::Cursor IDSCursor;
  base::Slice<enforce::IDSLease> IDSLeases;
  bool IDSOwned = false;

  static constexpr auto json_fields() {
    using namespace base::json;
    using S = State;
    return fields(
        field("server", &S::Server), field("agentId", &S::AgentID), field("agentToken", &S::AgentToken),
        field("publicKeyPem", &S::PublicKeyPEM), field("policy", &S::Policy, kOmitEmpty),
        field("isolated", &S::Isolated), field("appControl", &S::AppControl), field("commands", &S::Commands),
        field("canaries", &S::Canaries), field("volumes", &S::Volumes),
        field("enrollmentTokenSha256", &S::EnrollmentTokenSHA256, kOmitEmpty),
        field("company", &S::Company, kOmitEmpty), field("systemFirewall", &S::SystemFirewall, kOmitEmpty),
        field("shieldOverrides", &S::ShieldOverrides, kOmitEmpty), field("contactAt", &S::ContactAt, kOmitEmpty),
        field("modules", &S::Modules, kOmitEmpty), field("endpoints", &S::Endpoints), field("pending", &S::Pending),
        field("detections", &S::Detections, kOmitEmpty), field("detectionSeq", &S::DetectionSeq, kOmitEmpty),
        field("postureAt", &S::PostureAt), field("restored", &S::Restored), field("scanAt", &S::ScanAt),
        field("scanning", &S::Scanning, kOmitEmpty), field("aliveAt", &S::AliveAt),
        field("selfVersion", &S::SelfVersion), field("selfHash", &S::SelfHash), field("results", &S::Results),
        field("clamavCheckedAt", &S::ClamAVCheckedAt), field("definitionsCheckedAt", &S::DefinitionsCheckedAt),
        field("definitions", &S::Definitions, kOmitEmpty), field("dns", &S::DNS, kOmitEmpty),
        field("applicationFirewall", &S::ApplicationFirewall, kOmitEmpty),
        field("firewallBefore", &S::FirewallBefore, kOmitEmpty), field("pfTokens", &S::PFTokens, kOmitEmpty),
        field("logonCursor", &S::LogonCursor, kOmitEmpty), field("idsCursor", &S::IDSCursor),
        field("idsLeases", &S::IDSLeases, kOmitEmpty), field("idsOwned", &S::IDSOwned, kOmitEmpty));
  }

  // Writes the state to path so that a crash leaves the old or the new
  // document: a ".tmp" sibling (no links followed, mode 0600) is synced and
  // renamed over path, then the folder is synced. The folder is made private
  // first (MakeStateDirPrivate); the first failure is returned.
  base::Status Save(const std::string& path) const;

  // True for the empty token; otherwise whether the token's fingerprint is
  // EnrollmentTokenSHA256 exactly.
  bool MatchesEnrollmentToken(std::string_view token) const;
};

// Reads the state file. A file that cannot be read gives the system's error
// (base::IsNotExist holds for a missing one); a document that does not decode
// gives the decoder's error.
base::Result<State> Load(const std::string& path);

// Creates the folder (0700, with its parents) or narrows an existing one to
// 0700. An existing folder that others may write to (world-writable or
// sticky, such as the system's temporary folder) is refused with "la carpeta
// del estado es compartida: <folder>" and left as it is.
base::Status MakeStateDirPrivate(const std::string& folder);

// The enrolment-token fingerprint: SHA-256 of the token, lower-case hex.
std::string enrollmentTokenSHA256(std::string_view token);

// Who may change protection through the local control socket: "admins" or "none".
std::string LocalControl(const State& state);

}  // namespace agent

