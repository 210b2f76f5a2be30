/*
 * Dispatches local requests by operation name and builds the status answer from the state files.
 * Handle answers the two read-only operations directly; the four that change something go through
 * their own methods and are then recorded in the audit log, refused or not. Status looks first at
 * the enrolment state and turns to the local policy only when that state does not exist. Audit
 * entries go through one shared log object, which the destructor flushes.
 */
#include "internal/localapi/service.h"

#include <filesystem>

#include "internal/agent/enroll.h"
#include "internal/agent/version.h"
#include "internal/base/errno_error.h"
#include "internal/definitions/definitions.h"
#include "internal/host/facts.h"
#include "internal/localapi/audit_log.h"
#include "internal/localapi/local_policy.h"
#include "internal/localapi/service_answers.h"

namespace localapi {

// Hostname is stored as a function, so each status asks for the current name, while the version,
// platform and embedded sequence are taken once here.
std::unique_ptr<LocalService> LocalService::New(std::string statePath) {
  auto service = std::make_unique<LocalService>();
  service->StatePath = std::move(statePath);
  service->Enroll = agent::Enroll;
  service->Runner = std::make_shared<enforce::ExecRunner>();
  service->DefinitionsKey = definitions::Key;
  service->EmbeddedSequence = definitions::Embedded();
  service->Hostname = host::Hostname;
  service->Version = std::string(agent::AgentVersion());
  service->Platform = std::string(agent::kPlatform);
  return service;
}

Response LocalService::Handle(const base::Context& context, const Peer& peer, const Request& request) {
  const std::string& op = request.Op;
  if (op == "status") return status();
  if (op == "getProtection") return protection();
  Response answer;
  if (op == "enroll") {
    answer = enrollRequest(context, peer, request);
  } else if (op == "unenroll") {
    answer = unenrollRequest(context, peer, request);
  } else if (op == "setLocalPolicy") {
    answer = setLocalPolicy(context, peer, request);
  } else if (op == "updateDefinitions") {
    answer = updateDefinitions(context, peer);
  } else {
    // Returns before the audit call, so an operation name invented by a caller never reaches the
    // log.
    return refusal("bad_request", "operación desconocida");
  }
  audit(peer, op, answer);
  return answer;
}

Response LocalService::status() {
  Response answer{.OK = true, .Device = Hostname(), .Version = Version};
  auto loaded = agent::Load(StatePath);
  if (loaded) {
    answer.Enrolled = true;
    answer.Company = loaded->Company;
    answer.Console = loaded->Server;
    answer.Modules = loaded->Modules;
    answer.Definitions = loaded->Definitions;
    answer.LastContact = loaded->ContactAt;
    return answer;
  }
  // Only a missing state file means "not enrolled". One that exists but cannot be loaded is
  // reported as a failure, so damage does not look like a device without enrolment.
  if (!base::IsNotExist(loaded.error())) {
    answer.OK = false;
    answer.Code = "failed";
    answer.Message = kUnreadableState;
    return answer;
  }
  if (readLocalPolicy(StatePath).second) {
    answer.Local = true;
    // A local state that fails to load leaves the modules and definitions empty, but the answer
    // still succeeds and says a local policy applies.
    if (auto local = agent::Load(LocalStatePath(StatePath))) {
      answer.Modules = local->Modules;
      answer.Definitions = local->Definitions;
    }
  }
  return answer;
}

// Uses the same path and limit as audit(), so what is still pending ends up in the same log.
// StatePath is still alive while this body runs.
LocalService::~LocalService() { audits_.flush(auditPath(), AuditLimit); }

// The log sits beside the state file: /a/b/state gives /a/b/local-api.log.
std::string LocalService::auditPath() const {
  return (std::filesystem::path(StatePath).parent_path() / "local-api.log").string();
}

// Company is taken from the answer, so it is recorded only when the operation filled it in.
void LocalService::audit(const Peer& peer, std::string_view op, const Response& response) {
  audits_.record(auditPath(), AuditLimit,
                 auditEntry{.Admin = peer.Admin,
                            .At = base::Time::Now().UTC(),
                            .Code = response.Code,
                            .Company = response.Company,
                            .OK = response.OK,
                            .Op = std::string(op),
                            .User = peer.User});
}

}  // namespace localapi
