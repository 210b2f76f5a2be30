// "setLocalPolicy": the local policy of a computer without a console, or the
// shields of an enrolled one whose console allows it.
#include <limits>

#include "internal/agent/agent.h"
#include "internal/base/errno_error.h"
#include "internal/localapi/local_policy.h"
#include "internal/localapi/service.h"
#include "internal/localapi/service_answers.h"

namespace localapi {

namespace {

// Only the exact text "null" counts; a request without a policy is no request to clear and goes on
// as an empty patch.
bool asksToClear(const Request& request) { return request.Policy.text && *request.Policy.text == "null"; }

// The view points into the request, which must outlive it.
std::string_view patchOf(const Request& request) {
  return request.Policy.text ? std::string_view(*request.Policy.text) : std::string_view();
}

Response enrolledRefusal(std::string_view code, std::string message) {
  Response answer = refusal(code, std::move(message));
  answer.Enrolled = true;
  return answer;
}

}  // namespace

Response LocalService::setLocalPolicy(const base::Context& context, const Peer& peer, const Request& request) {
  if (!peer.Admin) return refusal("admin_required", "cambiar la protección del equipo requiere un administrador");
  // A second request does not queue behind a running one but gets the busy answer. The lock is
  // held until return, so setEnrolledShields() and protection() run with mu_ taken.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) return busy();
  if (!Pause) return refusal("failed", "el servicio no puede detener el agente");

  // The outcome picks the path: a loaded state means an enrolled computer, a missing file a local
  // policy, and any other error is refused.
  auto loaded = agent::Load(StatePath);
  if (loaded) return setEnrolledShields(context, *loaded, request);
  // Only a computer without a state file is under a local policy; a damaged
  // one is not replaced by a policy the agent would never reach.
  if (!base::IsNotExist(loaded.error())) return refusal("failed", kUnreadableState);

  // Handled before mergePolicy() because "null" here is an instruction, not a patch.
  if (asksToClear(request)) {
    base::Status left =
        Pause(context, [&](const base::Context& paused) { return LeaveLocal(paused, StatePath, Runner, Platform); });
    if (!left) return refusal("failed", "no se pudo quitar la política local: " + left.error().message());
    return protection();
  }

  // The patch is applied over the stored policy, or over PersonalDefault() when none could be
  // read.
  auto [current, read] = readLocalPolicy(StatePath);
  const protocol::LocalPolicy base = read ? current.Policy : protocol::PersonalDefault();
  auto [merged, valid] = mergePolicy(patchOf(request), base);
  if (!valid) return refusal("bad_request", "política no válida: " + valid.error().message());

  // Checked before the addition below, since overflowing a signed integer is undefined behaviour.
  if (current.Version == std::numeric_limits<int64_t>::max()) {
    return refusal("failed", "no se pudo guardar la política local: la versión de la política local no puede crecer más");
  }
  // A stored version 3 becomes 4, and the answer then says "política local 4 aplicada". SetBy
  // comes from the peer, not from the request's own fields.
  const storedPolicy next{.Version = current.Version + 1,
                          .SetAt = base::Time::Now().UTC(),
                          .SetBy = peer.User,
                          .Policy = std::move(merged)};
  base::Status written = Pause(context, [&](const base::Context&) { return writeLocalPolicy(StatePath, next); });
  if (!written) return refusal("failed", "no se pudo guardar la política local: " + written.error().message());
  Response answer = protection();
  answer.Message = "política local " + std::to_string(next.Version) + " aplicada";
  return answer;
}

// Runs with mu_ held, after setLocalPolicy() has checked the administrator and Pause; state is the
// copy loaded before the pause.
Response LocalService::setEnrolledShields(const base::Context& context, const agent::State& state,
                                          const Request& request) {
  // Any value other than "admins" refuses the change.
  if (agent::LocalControl(state) != "admins") {
    Response answer = enrolledRefusal("managed", managedBy(state.Company) + ": la protección la decide su consola");
    answer.Company = state.Company;
    return answer;
  }
  if (asksToClear(request))
    return enrolledRefusal("bad_request", "un equipo de empresa no puede quedarse sin política");

  // Earlier overrides win as the base, so successive patches add up; without them the shields come
  // from the console's policy, or from an empty document if there is none.
  const protocol::LocalPolicy base =
      state.ShieldOverrides ? *state.ShieldOverrides
                            : shieldsOf(state.Policy ? state.Policy->Document : protocol::PolicyDocument{});
  auto [merged, valid] = mergePolicy(patchOf(request), base);
  if (!valid) return enrolledRefusal("bad_request", "política no válida: " + valid.error().message());

  // The state is loaded again inside the callback and that fresh copy is saved. Saving the earlier
  // copy would undo whatever was written to the file in between. The overrides are set before
  // overlayShields() so that it receives them with the state.
  base::Status changed = Pause(context, [&](const base::Context&) -> base::Status {
    auto current = agent::Load(StatePath);
    if (!current) return base::Fail(current.error());
    current->ShieldOverrides = merged;
    agent::overlayShields(*current, Platform);
    return current->Save(StatePath);
  });
  if (!changed) return enrolledRefusal("failed", "no se pudieron cambiar los escudos: " + changed.error().message());
  Response answer = protection();
  answer.Message = "escudos cambiados en el equipo; la consola lo permite";
  return answer;
}

}  // namespace localapi
