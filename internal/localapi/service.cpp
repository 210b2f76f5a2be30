#include "internal/localapi/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/agent/enroll.h"
#include "internal/agent/version.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/definitions/definitions.h"
#include "internal/host/facts.h"
#include "internal/localapi/local_policy.h"
#include "internal/localapi/service_answers.h"

namespace localapi {

namespace {

// One line of "local-api.log"; keys in sorted order.
struct auditLine {
  bool Admin = false;
  base::Time At;
  std::string Code;
  std::string Company;
  bool OK = false;
  std::string Op;
  std::string User;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("admin", &auditLine::Admin), field("at", &auditLine::At), field("code", &auditLine::Code),
                  field("company", &auditLine::Company), field("ok", &auditLine::OK), field("op", &auditLine::Op),
                  field("user", &auditLine::User));
  }
};

}  // namespace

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
    answer = updateDefinitions(context);
  } else {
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
  if (!base::IsNotExist(loaded.error())) {
    answer.OK = false;
    answer.Code = "failed";
    answer.Message = kUnreadableState;
    return answer;
  }
  if (readLocalPolicy(StatePath).second) {
    answer.Local = true;
    if (auto local = agent::Load(LocalStatePath(StatePath))) {
      answer.Modules = local->Modules;
      answer.Definitions = local->Definitions;
    }
  }
  return answer;
}

void LocalService::audit(const Peer& peer, std::string_view op, const Response& response) {
  const auditLine line{.Admin = peer.Admin,
                       .At = base::Time::Now().UTC(),
                       .Code = response.Code,
                       .Company = response.Company,
                       .OK = response.OK,
                       .Op = std::string(op),
                       .User = peer.User};
  const std::string text = base::json::Marshal(line);
  base::Logf("app local: {}", text);
  const std::filesystem::path folder = std::filesystem::path(StatePath).parent_path();
  const std::string path = (folder / "local-api.log").string();
  // Before any identity the state folder may not exist yet; the line is kept all the same.
  if (auto made = agent::MakeStateDirPrivate(folder.empty() ? "." : folder.string()); !made) {
    base::Logf("auditoría local: {}", made.error().message());
    return;
  }
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    base::Logf("auditoría local: {}", base::ErrnoError("abrir " + path, errno).message());
    return;
  }
  // One write of the whole line: appends of concurrent audits never interleave.
  const std::string record = text + "\n";
  (void)!::write(fd.get(), record.data(), record.size());
}

}  // namespace localapi
