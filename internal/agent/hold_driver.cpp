// The download hold's driver: the hold manager made with the console's
// signed verdict request and the eligibility test, fed the policy and stepped
// every second, the console's releases taken off the App Control list, and
// the files the console condemned stopped, recorded and quarantined.
#include "internal/agent/hold_driver.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/random.h"
#include "internal/base/unicode.h"
#include "internal/detect/quarantine.h"
#include "internal/engine/path_facts.h"
#include "internal/protocol/signed.h"
#include "internal/protocol/validation.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Asks the console for verdicts on held files and carries out what comes back. newSandbox wires a
// manager to fetchVerdict and sandboxEligible through captured values, so neither needs the agent.
// syncSandbox configures that manager from the policy, starts its step task at most once, and then
// handles releases and findings on the caller's own thread. The task and the agent therefore meet
// only in the shared manager. A condemned file is hashed again before anything is done to it,
// since the path may hold other content by then.
constexpr int64_t kMaxVerdictBytes = 1 << 20;
constexpr auto kRecentWindow = std::chrono::hours(24);

bool lowerHex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// At most limit bytes of the regular file at path, never following a link
// in its last place.
base::Result<std::string> readPrefix(const std::string& path, int64_t limit) {
  // The limit is met by shrinking the last request: with a limit of 65537, a full first read of
  // 65536 bytes leaves 1 to ask for. A shorter file simply ends the loop, so callers must check
  // the size they got.
  auto fd = base::OpenNoFollow(path);
  if (!fd) return base::Fail(fd.error());
  std::string bytes;
  char buffer[64 * 1024];
  while (static_cast<int64_t>(bytes.size()) < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buffer, limit - static_cast<int64_t>(bytes.size())));
    const ssize_t n = ::read(fd->get(), buffer, want);
    // A signal can interrupt the read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read " + path, errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace

std::string pathEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // isalnum is undefined for negative values, and bytes above 127 are negative where char is
    // signed. The unsigned value also keeps the shift below within kHex: byte C3 gives index 12
    // and then 3, so %C3.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("-_.~$&+,;=:@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

base::Result<sandboxhold::Reply> fetchVerdict(const sandboxConsole& console, const base::Context& context,
                                              const std::string& sha256, const std::string& path, bool upload) {
  // The key goes into the address; only a hash may.
  if (sha256.size() != 64 || !lowerHex(sha256)) return base::Fail("sha256 inválido: " + sha256);
  // A new nonce for each request ties the answer to it: openVerdict gets the same nonce below and
  // refuses a verdict made for another one.
  auto nonce = console.nonce();
  if (!nonce) return base::Fail(nonce.error());

  base::http::Request request{.method = "GET",
                              .url = console.server + "/v1/fleet/sandbox/" + sha256 + "?nonce=" + *nonce,
                              .headers = {{"Authorization", "Agent " + console.token},
                                          {"Content-Type", "application/octet-stream"},
                                          {"X-Filename", pathEscape(fs::path(path).filename().string())}},
                              .max_body = kMaxVerdictBytes};
  if (upload) {
    const int64_t limit = console.maxBytes();
    // One byte more than the limit is asked for, so a file that is too large shows itself without
    // being read whole: with a limit of 5, a 12-byte file yields 6 bytes and is refused. The hash
    // is then taken over the very bytes that become the body, so a later change on disk cannot
    // alter what is sent.
    auto bytes = readPrefix(path, limit + 1);
    if (!bytes) return base::Fail(bytes.error());
    if (static_cast<int64_t>(bytes->size()) > limit || base::Sha256Hex(*bytes) != sha256) {
      return base::Fail("el archivo cambió antes del envío");
    }
    request.method = "POST";
    request.body = std::move(*bytes);
  }

  auto response = console.client->Do(context, request);
  if (!response) return base::Fail(response.error());
  if (response->status != 200) return base::Fail("sandbox: HTTP " + std::to_string(response->status));
  return openVerdict(console, response->body, sha256, *nonce);
}

bool sameExecutable(const std::optional<std::string>& self, const std::string& path) {
  if (!self) return false;
  return base::ToLower(base::CleanPath(*self)) == base::ToLower(base::CleanPath(path));
}

// The tests run from the path alone to the file's content, and the signature is checked last, only
// for files that passed the rest. A file noted as recent skips the age test. Otherwise one
// modified 48 hours ago needs an internet mark, while one exactly 24 hours old still passes
// without it. A file that cannot be read, or is shorter than two bytes, is not eligible.
sandboxhold::EligibleFunc sandboxEligible(std::optional<std::string> self, std::shared_ptr<trust::Checker> checker,
                                          std::function<base::Time()> now) {
  return [self = std::move(self), checker = std::move(checker), now = std::move(now)](
             const std::string& path, const struct stat& status, const std::vector<std::string>& /*trusted*/,
             bool recent) {
    if (engine::SystemFile(path) || sameExecutable(self, path)) return false;
    if (!recent) {
      const base::Time modified = base::Time::Unix(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
      if (now().Sub(modified) > kRecentWindow && !sandboxhold::InternetOrigin(path)) return false;
    }
    auto head = readPrefix(path, 2);
    if (!head || *head != "MZ") return false;
    return !checker->PlatformSigned(path);
  };
}

// Call this only while no task is running: assigning thread_ joins an earlier thread, but by then
// context_ has been replaced and Stop's way of cancelling it is gone.
void driverTask::Start(const base::Context& parent, std::function<void(const base::Context&)> body) {
  context_ = base::WithCancel(parent);
  thread_ = std::jthread([context = context_, body = std::move(body)] { body(context); });
}

// Cancelling comes before joining, or the join would wait for a body that has not been told to
// end. The joinable test lets the destructor call this again after an explicit Stop. The body
// itself must not call it, as a thread cannot join itself.
void driverTask::Stop() {
  context_.Cancel();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<sandboxhold::Manager> Agent::newSandbox() {
  // Server, token and the rest are read once here; a later change in State does not reach this
  // manager. The struct is shared by pointer because maxBytes can be filled in only after the
  // manager exists, and the request lambda must see it.
  auto console = std::make_shared<sandboxConsole>(sandboxConsole{.server = State.Server,
                                                                 .token = State.AgentToken,
                                                                 .agentID = State.AgentID,
                                                                 .client = detachedClient(),
                                                                 .key = key_.value_or(base::PublicKey{}),
                                                                 .now = env.now,
                                                                 .nonce = holdNonce});
  std::shared_ptr<sandboxhold::Manager> manager = sandboxhold::Manager::New(
      (fs::path(StatePath).parent_path() / "sandbox-hold.json").string(),
      [console](const base::Context& context, const std::string& sha256, const std::string& path, bool upload) {
        return fetchVerdict(*console, context, sha256, path, upload);
      });
  manager->Now = env.now;
  manager->Eligible = sandboxEligible(env.executable ? env.executable() : std::nullopt, trust::NewChecker(), env.now);
  // The manager outlives no verdict request: a weak handle breaks the cycle.
  console->maxBytes = [weak = std::weak_ptr<sandboxhold::Manager>(manager)] {
    auto held = weak.lock();
    return held ? held->MaxBytes() : int64_t{0};
  };
  return manager;
}

void Agent::syncSandbox(const base::Context* context) {
  if (!sandbox) sandbox = newSandbox();
  // A default policy is configured when there is no policy or the platform is not Windows, so a
  // hold set up earlier does not keep its old settings.
  sandboxhold::Policy policy;
  if (State.Policy && Platform == "windows") policy = protocol::SandboxPolicy(State.Policy->Document);
  sandbox->Configure(policy);
  if (policy.Mode == "block" || policy.Mode == "report") {
    modules_["sandboxHold"] = "activo: " + policy.Mode + "; En análisis hasta el veredicto";
    if (!sandboxStarted && context != nullptr) {
      sandboxStarted = true;
      // The task captures the manager, clock and interval but not the agent, so it never touches
      // agent state from its own thread.
      sandboxTask.Start(*context, [manager = sandbox, clock = env.clock, every = intervals.tick](
                                      const base::Context& running) {
        base::SteadyTime next = base::After(clock->Now(), every);
        while (clock->SleepUntil(next, running.StopToken()) && !running.Done()) {
          manager->Step(running);
          // Counted from the last deadline and not from now, so the time a step takes does not add
          // up: with a 1 s interval, a 300 ms step is still followed by one a second after its own
          // start.
          next = base::After(next, every);
        }
      });
    }
  }
  releaseSandbox();
  for (const sandboxhold::Entry& entry : sandbox->Findings()) blockSandboxFinding(entry);
}

void Agent::releaseSandbox() {
  std::vector<std::string> released = sandbox->Releases();
  if (State.Policy) {
    const auto& listed = State.Policy->Document.Engine.SandboxReleasedSHA256;
    released.insert(released.end(), listed.begin(), listed.end());
  }
  if (released.empty()) return;
  const std::vector<std::string> iocs = indicators();
  bool removed = false;
  for (const std::string& hash : released) {
    // An indicator outranks a release: with a and b released and b an indicator, only the entries
    // for a are removed.
    if (std::ranges::find(iocs, hash) != iocs.end()) continue;
    // The comparison binds tighter than the assignment, so removed becomes true once any hash has
    // erased an entry. The erase runs for every released hash that is no indicator, even after
    // removed is set.
    removed |= std::erase_if(State.AppControl.Entries,
                             [&](const appcontrol::Entry& entry) { return entry.SHA256 == hash; }) > 0;
  }
  if (!removed) return;
  State.AppControl.Pending = true;
  syncAppControl();
}

void Agent::blockSandboxFinding(const sandboxhold::Entry& entry) {
  for (const std::string& path : entry.Paths) {
    auto hash = base::Sha256FileHex(path);
    if (!hash || *hash != entry.SHA256) continue;
    base::Map<Value> details = {{"path", Value::String(path)},
                                {"sha256", Value::String(*hash)},
                                {"verdict", Value::String(entry.Verdict)},
                                {"trigger", Value::String("sandbox")}};
    // Done before the quarantine, because Windows does not let the image file of a running process
    // be deleted.
    stopPrograms(path, details);
    recordAppControl(path, *hash, details);
    if (dynamic_cast<const enforce::DryRunner*>(Runner.get()) != nullptr) {
      details["dryRun"] = Value::Bool(true);
    } else if (auto quarantined = detect::Quarantine(path, quarantineDir(), *hash); !quarantined) {
      details["quarantineError"] = Value::String(quarantined.error().message());
    } else {
      details["quarantineId"] = Value::String(quarantined->ID);
    }
    emit("ioc.match", "high", "T1204.002",
         entry.Verdict == "malicious" ? "Sandbox: archivo malicioso bloqueado"
                                      : "Sandbox: archivo bloqueado por administrador",
         {}, std::move(details));
  }
}

void Agent::stopPrograms(const std::string& path, base::Map<Value>& details) {
  auto running = launch.list();
  if (!running) return;
  const std::string wanted = base::ToLower(path);
  for (const host::Launch& program : *running) {
    if (base::ToLower(program.Path) != wanted) continue;
    // The creation time goes with the PID, since the system can give a PID to a new process once
    // the listed one has ended. With several copies running, details can end up with both stopped
    // and stopError.
    if (auto ended = launch.terminate(program.PID, program.Created); !ended) {
      details["stopError"] = Value::String(ended.error().message());
    } else {
      details["stopped"] = Value::Bool(true);
    }
  }
}

}  // namespace agent
