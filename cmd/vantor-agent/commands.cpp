/*
 * Carries out the one-shot commands once their flags are parsed. Those that need an enrolled agent
 * load the state file first; Once and Cleanup then move that state into an Agent, which does the
 * work through a runner. Enroll talks to the server at once, whereas Configure only leaves a
 * request file beside the state. Commands returning int end the process on failure, while
 * WriteEnrollment and Prefilter hand the error back to their caller.
 */
#include "commands.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "internal/agent/agent.h"
#include "internal/agent/enroll.h"
#include "internal/agent/state.h"
#include "internal/agent/version.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/clamav/builder.h"
#include "internal/clamav/cache.h"
#include "internal/engine/engine.h"
#include "internal/enforce/runner.h"
#include "internal/localapi/local_policy.h"
#include "internal/prefilter/port.h"
#include "configure_from_name.h"
#include "service.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

// Being noreturn, it lets callers use a result straight after the check: past "if (!state)
// fatal(...)" the state is known to hold a value.
[[noreturn]] void fatal(const base::Error& error) { base::Fatal(error.message()); }

// What status prints, in this order.
struct statusSummary {
  std::string agentId;
  bool isolated = false;
  // Stays 0 while the state holds no policy.
  int64_t policyVersion = 0;
  std::string server;
  static constexpr auto json_fields() {
    using namespace base::json;
    using S = statusSummary;
    return fields(field("agentId", &S::agentId), field("isolated", &S::isolated),
                  field("policyVersion", &S::policyVersion), field("server", &S::server));
  }
};

// Writes bytes to path, created 0600 without following a link; an existing
// file is truncated and narrowed to 0600 (it holds a token).
base::Status writePrivate(const std::string& path, const std::string& bytes) {
  // The mode given here counts only when the file is created. O_NOFOLLOW makes the open fail if
  // the last part of the path is a symbolic link.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  // Done before the first write, so that the token never sits in a file still carrying wider
  // permissions from earlier.
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::ErrnoError("chmod " + path, errno));
  size_t done = 0;
  // write may take fewer bytes than offered. With 100 bytes and a first write of 60, done becomes
  // 60 and the next call offers the remaining 40.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written; done is unchanged, so the same piece is
      // offered again.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + path, errno));
    }
    done += static_cast<size_t>(n);
  }
  // Success is reported only once the data has been flushed, so a late disk error also reaches the
  // caller.
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("fsync " + path, errno));
  return {};
}

}  // namespace

int Once(const base::Context& context, const CommonFlags& flags) {
  auto state = agent::Load(flags.state);
  if (!state) fatal(state.error());
  // The state is moved out here and must not be read through this variable again; the dry-run flag
  // acts only through the choice of runner.
  auto made = agent::Agent::New(std::move(*state), flags.state, newRunner(flags.dryRun));
  if (!made) fatal(made.error());
  (*made)->Log = base::StandardLog();
  if (auto cycled = (*made)->Cycle(context); !cycled) fatal(cycled.error());
  return 0;
}

int Enroll(const base::Context& context, const CommonFlags& flags) {
  // Checked before any contact with the server. The token may have come from the environment
  // instead of the flag.
  if (flags.server.empty() || flags.token.empty()) UsageExit();
  auto state = agent::Enroll(context, flags.server, flags.token, flags.state);
  if (!state) fatal(state.error());
  std::printf("enrolado: %s\n", state->AgentID.c_str());
  return 0;
}

// The folder is checked before the file is opened, so a refused folder never receives the token.
base::Status WriteEnrollment(const std::string& statePath, const std::string& server, const std::string& token) {
  const std::string bytes = base::json::Marshal(enrollment{server, token});
  // A shared folder (world-writable or sticky) is refused, never narrowed.
  if (auto made = agent::MakeStateDirPrivate(stateFolder(statePath)); !made) return made;
  return writePrivate(enrollmentPath(statePath), bytes);
}

// Makes no contact with the server, so a wrong address or token is not noticed here.
int Configure(const CommonFlags& flags) {
  if (flags.server.empty() || flags.token.empty()) UsageExit();
  if (auto written = WriteEnrollment(flags.state, flags.server, flags.token); !written) fatal(written.error());
  return 0;
}

int ConfigureFromName(const CommonFlags& flags) {
  if (auto configured = configureFromName(flags.state, flags.name, flags.server); !configured)
    fatal(configured.error());
  return 0;
}

int Status(const CommonFlags& flags) {
  auto state = agent::Load(flags.state);
  if (!state) fatal(state.error());
  // Filled by position: the order must follow the field declarations in statusSummary.
  statusSummary summary{state->AgentID, state->Isolated, state->Policy ? state->Policy->Version : 0, state->Server};
  std::printf("%s\n", base::json::Marshal(summary).c_str());
  return 0;
}

// Undoes what the agent changed on the system. Downloaded updates go first, whether or not the
// agent is enrolled; then the state file decides between the agent's own undo and that of a local
// policy.
int Cleanup(const base::Context& context, const CommonFlags& flags) {
  std::error_code ec;
  // A folder that does not exist is no error for remove_all. A real failure is only logged, so the
  // more important undo below still runs.
  fs::remove_all(updatesPath(flags.state), ec);
  if (ec) base::Logf("no se pudieron borrar las actualizaciones: {}", ec.message());
  // Always the executing runner: the dry-run flag has no effect here.
  auto state = agent::Load(flags.state);
  if (!state) {
    // Only a missing file means "not enrolled". A state that exists but cannot be loaded ends the
    // command, because what it owes is unknown.
    if (!base::IsNotExist(state.error())) fatal(state.error());
    // Not enrolled: what a local policy changed is undone instead.
    auto left = localapi::LeaveLocal(context, flags.state, std::make_shared<enforce::ExecRunner>(), agent::kPlatform);
    if (!left) fatal(left.error());
    return 0;
  }
  auto made = agent::Agent::New(std::move(*state), flags.state, std::make_shared<enforce::ExecRunner>());
  if (!made) fatal(made.error());
  auto& a = **made;
  a.Log = base::DiscardLog();
  // The result is kept and not checked yet: the save below must also happen after a failed
  // cleanup, which may have undone part of the work.
  auto cleaned = a.Cleanup(context);
  // What was undone is no longer owed: keep the state in step with the system.
  auto saved = a.State.Save(flags.state);
  // If both steps failed, only the cleanup error is reported, as fatal does not return.
  if (!cleaned) fatal(cleaned.error());
  if (!saved) fatal(saved.error());
  return 0;
}

int AuthorizeRemoval(const CommonFlags& flags) {
  auto state = agent::Load(flags.state);
  if (!state) {
    // Without a state there is no policy that could demand a code, so removal is allowed. Other
    // load errors refuse it.
    if (base::IsNotExist(state.error())) return 0;
    fatal(state.error());
  }
  if (auto allowed = agent::AuthorizeRemoval(*state, flags.code); !allowed)
    base::Fatalf("desinstalación rechazada: {}", allowed.error().message());
  return 0;
}

// Each way out returns an error, a requested stop included, so a caller cannot expect a success
// value.
base::Status Prefilter(const base::Context& context, const CommonFlags& flags) {
  auto engine = engine::NewDefault();
  if (!engine) return base::Fail(engine.error());
  std::shared_ptr<const clamav::DB> db;
  // Without a folder db stays null and the log line below shows ClamAV as false.
  if (!flags.clamdb.empty()) {
    const std::string cache = (fs::path(flags.clamdb) / clamav::kCacheName).string();
    auto opened = clamav::OpenCache(cache);
    // Whatever the reason the cache did not open, it is compiled again from the folder and written
    // to the same place.
    if (!opened) {
      clamav::Builder builder = clamav::NewBuilder(false);
      if (auto loaded = builder.LoadDir(flags.clamdb, false); !loaded)
        return base::Fail(base::Error::Wrap("ClamAV", loaded.error()));
      auto built = builder.Build();
      // The outcome is checked only after the built database has been released and free heap pages
      // returned to the system, since this process may go on for long.
      auto written = built->WriteCache(cache);
      built.reset();
      ::malloc_trim(0);
      if (!written) return base::Fail(base::Error::Wrap("ClamAV", written.error()));
      // Read back from disk, so a fresh compile and an existing cache end in the same kind of
      // database.
      opened = clamav::OpenCache(cache);
      if (!opened) return base::Fail(base::Error::Wrap("ClamAV", opened.error()));
    }
    db = *opened;
  }
  // Comes after the cache work, so the cache is compiled even where the driver cannot be reached.
  auto port = prefilter::Connect();
  if (!port) return base::Fail(port.error());
  // Serving the driver's questions belongs to the platform that has the
  // driver; this build holds the port until it is told to stop.
  base::Logf("prefilter: conectado a VantorFlt, modo {}, ClamAV {}", flags.mode, db ? "true" : "false");
  context.Wait();
  (void)(*port)->Close();
  return base::Fail(context.Err().error());
}

}  // namespace cli
