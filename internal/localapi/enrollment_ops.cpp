// "enroll" and "unenroll" from a local program.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/localapi/local_policy.h"
#include "internal/localapi/service.h"
#include "internal/localapi/service_answers.h"

namespace localapi {

namespace {

// Enrolment and farewell each have a limit below the 50 s that Call waits for an answer.
constexpr auto kEnrollTime = std::chrono::seconds(30);
constexpr auto kFarewellTime = std::chrono::seconds(15);
constexpr size_t kMaxPending = 200;

// The state file appeared while the enrolment ran.
const base::Error& errAlreadyEnrolled() {
  // A single shared error, so that enrollRequest can tell this failure from the others with Is.
  static const base::Error e("el equipo ya está enrolado");
  return e;
}

// Whether an enrolment failure is the console refusing the token: its text
// names status 403 or the token. The status must stand alone, so that a port
// or an address holding the digits (127.0.0.1:47403) stays a network failure.
bool tokenRefused(std::string_view text) {
  if (text.find("token") != std::string_view::npos) return true;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t at = text.find("403"); at != std::string_view::npos; at = text.find("403", at + 1)) {
    const bool digitBefore = at > 0 && isDigit(text[at - 1]);
    const bool digitAfter = at + 3 < text.size() && isDigit(text[at + 3]);
    if (!digitBefore && !digitAfter) return true;
  }
  return false;
}

std::string folderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// An empty ".enroll-" file in the state folder, removed when it goes away.
class enrollTemp {
 public:
  // mkostemp replaces the X's inside path and creates the file readable and writable by its owner
  // only. The descriptor closes on return; the object keeps just the name.
  static base::Result<enrollTemp> Make(const std::string& statePath) {
    const std::string folder = folderOf(statePath);
    if (auto made = agent::MakeStateDirPrivate(folder); !made) return base::Fail(made.error());
    std::string path = folder + "/.enroll-XXXXXX";
    base::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) return base::Fail(base::ErrnoError("crear el archivo temporal de enrolamiento", errno));
    return enrollTemp(std::move(path));
  }
  // Emptying the source leaves one owner of the path, so a moved-from object does not unlink the
  // file.
  enrollTemp(enrollTemp&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  enrollTemp(const enrollTemp&) = delete;
  ~enrollTemp() {
    // Once the file has been moved to its final name, this unlink finds nothing, and its failure
    // is ignored.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit enrollTemp(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Moves from to to unless to exists (errAlreadyEnrolled then).
base::Status moveNoReplace(const std::string& from, const std::string& to) {
  // The flag makes the test and the move one step, so a state file that appears at the last moment
  // is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a link never replaces either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    err = errno;
  }
  if (err == EEXIST) return base::Fail(errAlreadyEnrolled());
  return base::Fail(base::ErrnoError("mover el estado nuevo a " + to, err));
}

void appendPending(agent::State& to, const base::Slice<protocol::Event>& events) {
  if (to.Pending.IsNil()) to.Pending.MakeEmpty();
  to.Pending.insert(to.Pending.end(), events.begin(), events.end());
  // The oldest events go first: 198 held and 5 added make 203, so the first 3 are erased.
  if (to.Pending.size() > kMaxPending) to.Pending.erase(to.Pending.begin(), to.Pending.end() - kMaxPending);
}

// The user name goes into the details and is also joined to the end of summary, so the callers'
// texts end with a space.
protocol::Event userEvent(std::string kind, std::string severity, std::string technique, std::string summary,
                          const std::string& user) {
  base::Map<base::json::Value> details;
  details["user"] = base::json::Value::String(user);
  return protocol::Event{.Kind = std::move(kind),
                         .Severity = std::move(severity),
                         .Technique = std::move(technique),
                         .Summary = std::move(summary) + user,
                         .OccurredAt = base::Time::Now().UTC(),
                         .Details = std::move(details)};
}

}  // namespace

// Common to both ways of enrolling. The new state goes to target, which is a temporary file in
// both, and the event is added before Save so that it is stored with the identity.
base::Result<agent::State> LocalService::enrollInto(const base::Context& context, const std::string& server,
                                                    const std::string& token, const std::string& target,
                                                    const std::string& user) {
  auto enrolled = Enroll(base::WithTimeout(context, kEnrollTime), server, token, target);
  if (!enrolled) return base::Fail(enrolled.error());
  appendPending(*enrolled,
                {userEvent("agent.enrolled_locally", "info", "", "Equipo enrolado desde la app por ", user)});
  if (auto saved = enrolled->Save(target); !saved) return base::Fail(saved.error());
  return enrolled;
}

base::Result<agent::State> LocalService::enrollDirectly(const base::Context& context, const std::string& server,
                                                        const std::string& token, const std::string& user) {
  // The waiting agent may load the state file at any moment: it appears
  // once, whole, and never replaces one written meanwhile.
  auto temp = enrollTemp::Make(StatePath);
  if (!temp) return base::Fail(temp.error());
  auto enrolled = enrollInto(context, server, token, temp->path(), user);
  if (!enrolled) return enrolled;
  // The temporary file lies in the state file's own folder, so the move stays within that folder.
  // If it fails, temp removes the file on return.
  if (auto moved = moveNoReplace(temp->path(), StatePath); !moved) return base::Fail(moved.error());
  return enrolled;
}

// Enrols a machine that already has a local state: that state is kept, and only the identity,
// company and pending events come from the new one. The temporary file serves as the target of the
// enrolment and is removed on return.
base::Result<agent::State> LocalService::enrollPaused(const base::Context& context, const std::string& server,
                                                      const std::string& token, const std::string& user) {
  auto state = LocalState(StatePath, Platform);
  if (!state) return base::Fail(state.error());
  auto temp = enrollTemp::Make(StatePath);
  if (!temp) return base::Fail(temp.error());
  auto enrolled = enrollInto(context, server, token, temp->path(), user);
  if (!enrolled) return enrolled;
  state->Server = enrolled->Server;
  state->AgentID = enrolled->AgentID;
  state->AgentToken = enrolled->AgentToken;
  state->PublicKeyPEM = enrolled->PublicKeyPEM;
  state->EnrollmentTokenSHA256 = enrolled->EnrollmentTokenSHA256;
  state->Company = enrolled->Company;
  // The local events stay ahead of the enrolment's own, so they are the first dropped if the total
  // passes kMaxPending.
  appendPending(*state, enrolled->Pending);
  // The local document stays until the console's first signed policy.
  if (state->Policy) state->Policy->Version = 0;
  // Saved before the local state is forgotten, so a failed save leaves the local state in place.
  if (auto saved = state->Save(StatePath); !saved) return base::Fail(saved.error());
  if (auto forgotten = ForgetLocal(StatePath); !forgotten) return base::Fail(forgotten.error());
  return state;
}

// Tests what needs no lock first, then holds mu_ from the check for an existing enrolment to the
// end of the new one, so two requests cannot enrol at once.
Response LocalService::enrollRequest(const base::Context& context, const Peer& peer, const Request& request) {
  if (!peer.Admin) return refusal("admin_required", "enrolar el equipo requiere un administrador");
  // When no ValidToken function is set, every token is refused.
  if (!ValidToken || !ValidToken(request.Token)) {
    return refusal("invalid_token", "el token de enrolamiento no tiene el formato esperado");
  }
  std::string server = request.Server;
  while (server.ends_with('/')) server.pop_back();

  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) return busy();
  auto loaded = agent::Load(StatePath);
  if (loaded) return alreadyEnrolled(*loaded);
  // Only a missing file lets the enrolment go on; one that exists but cannot be loaded may hold an
  // identity.
  if (!base::IsNotExist(loaded.error())) return refusal("failed", kUnreadableState);
  std::error_code ec;
  // With an error_code, exists returns false on failure instead of throwing, so a failed check
  // counts as no file.
  if (std::filesystem::exists(folderOf(StatePath) + "/enroll.json", ec)) {
    return refusal("busy", "el equipo ya se está enrolando");
  }
  if (server.empty()) server = DefaultServer;

  // Starts as a failure, so a Pause that reports success without running the callback is not taken
  // for an enrolment.
  base::Result<agent::State> enrolled = base::Fail("sin enrolar");
  // A local policy together with a Pause function leads to the merge into the local state;
  // otherwise the new state is put in place as it is.
  if (readLocalPolicy(StatePath).second && Pause) {
    base::Status ran = Pause(context, [&](const base::Context& paused) -> base::Status {
      enrolled = enrollPaused(paused, server, request.Token, peer.User);
      return enrolled ? base::Status() : base::Fail(enrolled.error());
    });
    if (!ran) enrolled = base::Fail(ran.error());
  } else {
    enrolled = enrollDirectly(context, server, request.Token, peer.User);
  }
  if (!enrolled) {
    // The state file appeared after the check above. If it cannot be loaded, the answer is built
    // from an empty state.
    if (enrolled.error().Is(errAlreadyEnrolled())) {
      auto appeared = agent::Load(StatePath);
      return alreadyEnrolled(appeared ? *appeared : agent::State{});
    }
    const std::string text = enrolled.error().message();
    return refusal(tokenRefused(text) ? "invalid_token" : "failed", "no se pudo enrolar: " + text);
  }
  return Response{.OK = true,
                  .Enrolled = true,
                  .Company = enrolled->Company,
                  .Device = Hostname(),
                  .Console = enrolled->Server,
                  .Version = Version};
}

Response LocalService::unenrollRequest(const base::Context& context, const Peer& peer, const Request& request) {
  if (!peer.Admin) return refusal("admin_required", "quitar el equipo de la empresa requiere un administrador");
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) return busy();
  auto loaded = agent::Load(StatePath);
  if (!loaded) {
    if (base::IsNotExist(loaded.error())) return refusal("not_enrolled", "el equipo no está enrolado");
    return refusal("failed", kUnreadableState);
  }
  auto enrolledRefusal = [&](std::string_view code, std::string message) {
    Response answer = refusal(code, message);
    answer.Enrolled = true;
    answer.Company = loaded->Company;
    return answer;
  };
  // The code is checked before Pause, so a refused removal does not interrupt the agent. An empty
  // code gets its own answer code, which lets a client tell a missing code from a rejected one.
  if (auto allowed = agent::AuthorizeRemoval(*loaded, request.Code); !allowed) {
    return enrolledRefusal(request.Code.empty() ? "removal_code_required" : "failed", allowed.error().message());
  }
  if (!Pause) return enrolledRefusal("failed", "el servicio no puede detener el agente");
  base::Status removed =
      Pause(context, [&](const base::Context& paused) { return unenroll(paused, StatePath, peer.User, Runner); });
  if (!removed) return enrolledRefusal("failed", "no se pudo quitar el equipo: " + removed.error().message());
  // loaded was read before the removal, so the company can still be named after the state file is
  // gone.
  return Response{.OK = true, .Company = loaded->Company, .Device = Hostname(), .Version = Version};
}

// Runs inside Pause and loads the state afresh. The identity is kept until the end: the farewell
// goes first, then the clean-up, and the state file is deleted last, so a failed clean-up leaves
// the machine enrolled and the removal can be asked for again.
base::Status unenroll(const base::Context& context, const std::string& statePath, const std::string& user,
                      std::shared_ptr<enforce::Runner> runner) {
  auto loaded = agent::Load(statePath);
  if (!loaded) return base::Fail(loaded.error());
  auto made = agent::Agent::New(std::move(*loaded), statePath, std::move(runner));
  if (!made) return base::Fail(made.error());
  agent::Agent& a = **made;
  a.Log = base::StandardLog();

  const protocol::Event farewell = userEvent("agent.unenrolled_locally", "medium", "T1562.001",
                                             "Equipo quitado de la empresa desde la app por ", user);
  // An unreachable console does not block the removal; it costs at most the farewell's time limit
  // and a log line.
  if (auto sent = a.Farewell(base::WithTimeout(context, kFarewellTime), farewell); !sent) {
    base::Logf("la consola no recibió el aviso de baja: {}", sent.error().message());
  }
  // Clean-up leaves isolation in place; with the identity gone nothing could
  // lift it any more, so it ends here too.
  base::Status undone = a.Cleanup(context);
  if (undone && a.State.Isolated) undone = a.unisolate(context);
  if (!undone) {
    // What was undone is no longer owed; the agent restarts enrolled.
    (void)a.State.Save(statePath);
    return undone;
  }
  std::error_code ec;
  // Leftover updates do not stop the removal either: the error_code form does not throw on a file
  // system error, and the failure is only logged.
  std::filesystem::remove_all(std::filesystem::path(folderOf(statePath)) / "update", ec);
  if (ec) base::Logf("no se pudieron borrar las actualizaciones: {}", ec.message());
  // This ends the enrolment, as enrollRequest and unenrollRequest both judge it by this file. If
  // the deletion fails, the identity is still on disk and the caller gets an error.
  if (::unlink(statePath.c_str()) != 0) return base::Fail(base::ErrnoError("borrar " + statePath, errno));
  return {};
}

}  // namespace localapi
