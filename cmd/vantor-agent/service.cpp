/*
 * Runs the agent as a service, either as the process that owns the local socket or, when
 * VANTOR_AGENT_CHILD is set, as a child that stops with its standard input. Both roles lead to
 * runAgent, which first waits in waitForState for an identity and then hands it to the agent's own
 * loop. The wait is driven by files beside the state file: the saved state, the enrolment request,
 * a local policy, and identities set aside under time-stamped names. Those names are written by
 * previousPath and read back by previousStamp, so the two must agree on the format.
 */
#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "buildinfo.h"
#include "enrollment_token.h"
#include "fmt/core.h"
#include "internal/agent/agent.h"
#include "internal/agent/client.h"
#include "internal/agent/enroll.h"
#include "internal/agent/version.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/definitions/definitions.h"
#include "internal/localapi/local_policy.h"
#include "internal/localapi/service.h"
#include "local_command.h"

namespace cli {

namespace fs = std::filesystem;

std::string stateFolder(const std::string& statePath) {
  const std::string folder = fs::path(statePath).parent_path().string();
  // setAsideSince lists this folder, and an empty path cannot be listed; "state.json" therefore
  // gives ".".
  return folder.empty() ? "." : folder;
}

std::string enrollmentPath(const std::string& statePath) {
  return (fs::path(statePath).parent_path() / "enroll.json").string();
}

std::string updatesPath(const std::string& statePath) {
  return (fs::path(statePath).parent_path() / "update").string();
}

// The zero-padded widths matter: previousStamp accepts exactly 26 characters after the prefix, so
// a change here needs the same change there. Nanoseconds keep two replacements within one second
// from sharing a name.
std::string previousPath(const std::string& statePath, const base::Time& at) {
  auto c = at.UTC().Civil();
  return fmt::format("{}.prev-{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", statePath, c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanosecond);
}

std::shared_ptr<enforce::Runner> newRunner(bool dryRun) {
  if (dryRun) return std::make_shared<enforce::DryRunner>();
  return std::make_shared<enforce::ExecRunner>();
}

namespace {

// The time stamp of a set-aside identity's name, when it is one of statePath's.
std::optional<base::Time> previousStamp(const std::string& statePath, const std::string& name) {
  const std::string prefix = fs::path(statePath).filename().string() + ".prev-";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string stamp = name.substr(prefix.size());
  // 8 date digits, "T", 6 time digits, ".", 9 nanosecond digits and "Z" make 26.
  if (stamp.size() != 26) return std::nullopt;
  base::CivilTime c{};
  long long year = 0;
  int n = 0;
  // The widths are maxima, so sscanf would also accept shorter numbers. %n, which is not counted
  // among the 7 conversions, records how far it read: 8+1+6+1+9 = 25, which leaves just the "Z" at
  // index 25.
  if (std::sscanf(stamp.c_str(), "%4lld%2d%2dT%2d%2d%2d.%9d%n", &year, &c.month, &c.day, &c.hour, &c.minute,
                  &c.second, &c.nanosecond, &n) != 7 ||
      n != 25 || stamp[25] != 'Z')
    return std::nullopt;
  c.year = year;
  return base::Time::FromCivil(c);
}

// The newest identity set aside after the request was written: the undo
// records of an identity replaced by this request, when a restart came
// between setting it aside and enrolling.
std::optional<agent::State> setAsideSince(const std::string& statePath, const base::Time& requested) {
  // A folder that cannot be opened gives an empty listing through ec instead of an exception, and
  // so no identity.
  std::error_code ec;
  std::optional<base::Time> best;
  std::string bestPath;
  for (const auto& entry : fs::directory_iterator(stateFolder(statePath), ec)) {
    auto stamp = previousStamp(statePath, entry.path().filename().string());
    // Strictly later than the request: for a request written at 10:00, a stamp of 09:00 belongs to
    // an earlier replacement and is passed over, while 10:05 qualifies. Among several that qualify
    // the latest wins.
    if (!stamp || !stamp->After(requested)) continue;
    if (!best || stamp->After(*best)) {
      best = stamp;
      bestPath = entry.path().string();
    }
  }
  if (!best) return std::nullopt;
  auto loaded = agent::Load(bestPath);
  // A set-aside file that does not load counts as none, so the enrolment goes on without carried
  // records.
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

// Moves what the agent must still undo from the replaced identity into the new one.
void carryUndoRecords(agent::State& from, agent::State& to) {
  // Server, agent id and tokens of the old identity stay behind on purpose: the new enrolment
  // supplies its own. A new State field that records something to undo must be added here, or it
  // is lost when a token replaces the identity. The source is emptied in memory only; its
  // set-aside file is untouched.
  to.PFTokens = std::move(from.PFTokens);
  to.DNS = std::move(from.DNS);
  to.SystemFirewall = std::move(from.SystemFirewall);
  to.ApplicationFirewall = std::move(from.ApplicationFirewall);
  to.FirewallBefore = std::move(from.FirewallBefore);
  to.IDSLeases = std::move(from.IDSLeases);
  to.IDSOwned = from.IDSOwned;
  to.Canaries = std::move(from.Canaries);
  to.Isolated = from.Isolated;
}

struct request {
  enrollment value;
  base::Time written;  // the file's modification time
};

// A missing and an undecodable file both read as no request. The undecodable one stays on disk and
// is logged again each time the wait comes round.
std::optional<request> readRequest(const std::string& statePath) {
  const std::string path = enrollmentPath(statePath);
  auto bytes = base::ReadFile(path);
  if (!bytes) return std::nullopt;
  request r;
  if (auto decoded = base::json::Unmarshal(*bytes, r.value); !decoded) {
    base::Logf("enroll.json no válido: {}", decoded.error().message());
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) r.written = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return r;
}

}  // namespace

base::Result<waitedState> waitForState(const base::Context& context, const std::string& statePath,
                                       const identityWaits& waits) {
  // Each round reads everything from disk again, so a request or policy that arrives during the
  // wait is noticed at the next round without any signal between processes.
  for (;;) {
    auto req = readRequest(statePath);
    const bool hasToken = req && !req->value.token.empty();
    std::optional<agent::State> replaced;
    auto loaded = agent::Load(statePath);
    if (!loaded) {
      // Only a missing file means that there is no identity yet. A damaged one ends the wait with
      // an error, so it is never overwritten by a fresh enrolment.
      if (!base::IsNotExist(loaded.error())) return base::Fail(loaded.error());
    } else {
      // A request whose token already produced this identity is spent: the state is kept and
      // enroll.json stays, so repeating configure with the same token does not enrol again.
      if (!hasToken || loaded->MatchesEnrollmentToken(req->value.token))
        return waitedState{std::move(*loaded), statePath};
      // Set aside before enrolling, so the undo records stay on disk whatever happens next. If
      // enrolling then fails, the next round finds no state file, and the replaced variable of
      // this round is gone; setAsideSince recovers the records by time stamp.
      if (::rename(statePath.c_str(), previousPath(statePath, base::Time::Now()).c_str()) != 0)
        return base::Fail(base::ErrnoError("apartar la identidad anterior", errno));
      replaced = std::move(*loaded);
    }
    bool failed = false;
    if (!hasToken) {
      // A local policy is considered only without a token, so a pending enrolment takes precedence
      // even while it keeps failing.
      auto local = localapi::LocalState(statePath, agent::kPlatform);
      if (local) {
        base::Logf("sin consola: política local {}", local->Policy ? local->Policy->Version : 0);
        return waitedState{std::move(*local), localapi::LocalStatePath(statePath)};
      }
      if (!base::IsNotExist(local.error())) base::Logf("política local no válida: {}", local.error().message());
    } else {
      auto enrolled = agent::Enroll(context, req->value.server, req->value.token, statePath);
      if (enrolled) {
        if (!replaced) replaced = setAsideSince(statePath, req->written);
        if (replaced) {
          carryUndoRecords(*replaced, *enrolled);
          // Saved before the request is deleted: if saving fails, the request is still there for
          // the next start.
          if (auto saved = enrolled->Save(statePath); !saved) return base::Fail(saved.error());
        }
        ::unlink(enrollmentPath(statePath).c_str());
        base::Logf("enrolado: {}", enrolled->AgentID);
        return waitedState{std::move(*enrolled), statePath};
      }
      base::Logf("no se pudo enrolar: {}", enrolled.error().message());
      failed = true;
    }
    // A true result means the context ended during the pause. By default the next try comes after
    // 5 seconds, or 30 after a failed enrolment.
    if (context.Wait(failed ? waits.failed : waits.idle)) return base::Fail(context.Err().error());
  }
}

// The definitions key of this link (test-only links trust a test key).
base::Result<base::PublicKey> builtDefinitionsKey() {
  return definitions::keyFromSetting(buildinfo::kDefinitionsPublicKey);
}

base::Status runAgent(const base::Context& context, const std::string& statePath, bool dryRun,
                      const std::optional<update::Store>& store, const identityWaits& waits) {
  auto waited = waitForState(context, statePath, waits);
  if (!waited) return base::Fail(waited.error());
  // Uses the path that came with the state, not statePath: under a local policy the agent saves to
  // the local state file, and the console identity's place stays free for a later enrolment.
  auto made = agent::Agent::New(std::move(waited->state), waited->path, newRunner(dryRun));
  if (!made) return base::Fail(made.error());
  auto& a = **made;
  a.Log = base::StandardLog();
  a.Version = buildinfo::kVersion;
  a.defs.key = builtDefinitionsKey;
  a.Updates = store;
  return a.Run(context);
}

int runChild(const base::Context& context, const std::string& statePath, bool dryRun,
             const std::optional<update::Store>& store) {
  // A context of its own lets the reader stop the agent when the input ends, while cancelling the
  // caller's context still reaches it.
  base::Context child = base::WithCancel(context);
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) base::Fatal("no se pudo vigilar la entrada estándar");
  // The supervisor closes the pipe (or dies): the child stops.
  std::jthread reader([&] {
    char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake event is checked first and returns without cancelling. That keeps child.Done()
      // false when the agent ended by itself, and the error check at the end relies on this.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Bytes that arrive are discarded; end of input or a read error is what leads to the
        // cancel below.
        if (n <= 0) break;
      }
    }
    child.Cancel();
  });
  auto result = runAgent(child, statePath, dryRun, store);
  // The reader may be blocked in poll with no time limit, so it must be woken before the join, or
  // the join would hang while the supervisor keeps the pipe open.
  const uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
  reader.join();
  if (!result) {
    if (result.error().Is(update::ErrNewVersion())) return 75;
    if (agent::IsDenied(result.error())) return 76;
    // After a cancel the error is just the stop itself and the status is 0; otherwise it is a real
    // failure.
    if (!child.Done()) base::Fatal(result.error().message());
  }
  return 0;
}

int Run(const base::Context& context, const std::string& statePath, bool dryRun,
        const std::vector<std::string>& args) {
  std::optional<update::Store> store;
  if (auto opened = update::New(updatesPath(statePath), buildinfo::kReleasePublicKey); !opened) {
    // Without a store the service still runs, unsupervised and without updates.
    base::Logf("actualización automática apagada: {}", opened.error().message());
  } else {
    store = std::move(*opened);
    store->Log = base::StandardLog();
  }
  const char* childRole = std::getenv("VANTOR_AGENT_CHILD");
  // Decided before the socket check: the supervising process is already listening there, so a
  // child that went further would refuse to start. An empty variable counts as unset.
  if (childRole && *childRole) return runChild(context, statePath, dryRun, store);
  // A second service would unlink the first one's socket and run a second
  // agent beside it.
  const std::string socket = LocalSocketPath();
  if (localapi::ServiceListening(socket)) base::Fatal(localapi::ServiceListeningText(socket));

  // This closure borrows Run's locals by reference, so it must not be used after Run returns.
  update::Work work = [&](const base::Context& ctx) { return runAgent(ctx, statePath, dryRun, store); };
  if (store) {
    // The in-process work is moved into the new closure before work is reassigned; calling work by
    // reference instead would make it call itself.
    work = [&, inProcess = std::move(work)](const base::Context& ctx) {
      return store->Supervise(ctx, buildinfo::kVersion, args, inProcess);
    };
  }
  auto local = localapi::LocalService::New(statePath);
  local->Address = socket;
  local->DefaultServer = buildinfo::kDefaultConsole;
  local->DefinitionsKey = builtDefinitionsKey;
  local->ValidToken = [](std::string_view token) {
    // The whole token must match, not just a part of it.
    return std::regex_match(token.begin(), token.end(), EnrollmentTokenExact());
  };
  base::Status result = localapi::RunWithLocal(context, *local, work);
  // An error after the context ended is an ordinary stop, not a failure.
  if (result || context.Done()) return 0;
  base::Fatal(result.error().message());
}

}  // namespace cli
