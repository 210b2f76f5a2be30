/*
 * Derives what an agent runs with under a local policy from two files beside its state file, and
 * takes that policy away again. LocalState reads the policy through readLocalPolicy and lays it
 * over the saved local state; LeaveLocal builds an agent from the result and lets it clean up
 * before ForgetLocal deletes both files. That order matters, because the cleanup starts from what
 * the files hold.
 */
#include "internal/localapi/local_policy.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/log.h"

namespace localapi {

namespace {

// "/a/state.json" with "local-policy.json" gives "/a/local-policy.json"; a bare "state.json" has
// no parent, which gives a path relative to the working directory.
std::string besideState(const std::string& statePath, const char* name) {
  return (std::filesystem::path(statePath).parent_path() / name).string();
}

base::Status removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("borrar " + path, errno));
  return {};
}

}  // namespace

std::string LocalPolicyPath(const std::string& statePath) { return besideState(statePath, "local-policy.json"); }

std::string LocalStatePath(const std::string& statePath) { return besideState(statePath, "local-state.json"); }

std::pair<storedPolicy, base::Status> readLocalPolicy(const std::string& statePath) {
  storedPolicy stored;
  auto bytes = base::ReadFile(LocalPolicyPath(statePath));
  if (!bytes) return {stored, base::Fail(bytes.error())};
  if (auto decoded = base::json::Unmarshal(*bytes, stored); !decoded) return {stored, decoded};
  // Validate normalises the policy in place, so it runs before the return copies stored; called
  // inside the braces, it would come after the copy.
  base::Status valid = stored.Policy.Validate();
  return {stored, valid};
}

base::Status writeLocalPolicy(const std::string& statePath, const storedPolicy& stored) {
  const std::string folder = std::filesystem::path(statePath).parent_path().string();
  if (auto made = agent::MakeStateDirPrivate(folder.empty() ? "." : folder); !made) return made;
  return base::WriteFileAtomic(LocalPolicyPath(statePath), base::json::MarshalIndent(stored), 0600);
}

base::Result<agent::State> LocalState(const std::string& statePath, std::string_view platform) {
  auto [stored, read] = readLocalPolicy(statePath);
  if (!read) return base::Fail(read.error());
  agent::State state;
  if (auto loaded = agent::Load(LocalStatePath(statePath)); loaded) {
    state = std::move(*loaded);
  } else if (!base::IsNotExist(loaded.error())) {
    return base::Fail(loaded.error());
  }
  // Never a console under a local policy; the agent identifier may stay.
  state.Server.clear();
  state.AgentToken.clear();
  state.PublicKeyPEM.clear();
  // Replaces whatever policy the saved state carried, so "local-policy.json" alone decides.
  state.Policy =
      protocol::Policy{.Kind = "policy", .Version = stored.Version, .Document = stored.Policy.Document(platform)};
  return state;
}

base::Status ForgetLocal(const std::string& statePath) {
  // The policy goes first: once it is gone LocalState reports it missing, even if the state file
  // cannot be removed.
  if (auto s = removeIfPresent(LocalPolicyPath(statePath)); !s) return s;
  return removeIfPresent(LocalStatePath(statePath));
}

base::Status LeaveLocal(const base::Context& context, const std::string& statePath,
                        std::shared_ptr<enforce::Runner> runner, std::string_view platform) {
  auto state = LocalState(statePath, platform);
  if (!state) {
    // Only a missing policy gives this error, since LocalState accepts a missing local state;
    // there is then nothing to undo or log.
    if (!base::IsNotExist(state.error())) {
      base::Logf("política local ilegible, se borra sin deshacer: {}", state.error().message());
    }
    return ForgetLocal(statePath);
  }
  auto made = agent::Agent::New(std::move(*state), LocalStatePath(statePath), std::move(runner));
  base::Status undone;
  if (!made) {
    undone = base::Fail(made.error());
  } else {
    (*made)->Log = base::StandardLog();
    undone = (*made)->Cleanup(context);
  }
  if (!undone) base::Logf("no se pudo deshacer todo lo de la política local: {}", undone.error().message());
  return ForgetLocal(statePath);
}

}  // namespace localapi
