// The download hold's driver pieces that need no agent: the signed verdict
// request to the console and the test of which new files the hold takes on.
// Both are handed to the hold's Manager and run on whichever task asks it, so
// they hold only values captured when they were made.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/ed25519.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/time.h"
#include "internal/sandboxhold/manager.h"
#include "internal/trust/checker.h"

namespace agent {

// 16 bytes of the system's cryptographic random source as 32 lower-case hex
// digits.
base::Result<std::string> sandboxNonce();

// What a verdict request is made with, fixed when the manager is made.
struct sandboxConsole {
  std::string server;  // the console address
  std::string token;   // the agent token
  std::string agentID;
  std::shared_ptr<base::http::Client> client;
  base::PublicKey key;  // signs verdicts
  std::function<base::Time()> now;
  std::function<base::Result<std::string>()> nonce = sandboxNonce;
  // The manager's current upload limit; read at each upload.
  std::function<int64_t()> maxBytes;
};

// The console's signed verdict about sha256: a GET, or with upload a POST of
// the file at path, which must still hash to sha256 and fit maxBytes ("el
// archivo cambió antes del envío"). A reply meant for another agent, file or
// request, or expired, is refused ("veredicto sandbox fuera de contexto o
// vencido"). Safe on any task.
base::Result<sandboxhold::Reply> fetchVerdict(const sandboxConsole& console, const base::Context& context,
                                              const std::string& sha256, const std::string& path, bool upload);

// The verdict in an answer body (a signed envelope) to the request for
// sha256 made with nonce: signed by the console's key and meant for this
// agent, file and request, and not expired.
base::Result<sandboxhold::Reply> openVerdict(const sandboxConsole& console, std::string_view body,
                                             const std::string& sha256, const std::string& nonce);

// Path-escapes text as one URL path segment.
std::string pathEscape(std::string_view text);

// Whether path names the running executable self (cleaned, letter case
// ignored); false when self is unknown.
bool sameExecutable(const std::optional<std::string>& self, const std::string& path);

// The hold's eligibility test: a Windows executable ("MZ") that is not a
// system file, not the agent itself, not signed by the platform, and either
// written within the last 24 hours (recent), newer than that, or marked as
// coming from the internet. Safe on any task; checker has its own lock.
sandboxhold::EligibleFunc sandboxEligible(std::optional<std::string> self, std::shared_ptr<trust::Checker> checker,
                                          std::function<base::Time()> now);

// A driver's task, run under a context of its own derived from the service
// loop's. Stop (or going away) cancels that context and waits for the task.
// Owned by the main task.
class driverTask {
 public:
  driverTask() = default;
  driverTask(const driverTask&) = delete;
  driverTask& operator=(const driverTask&) = delete;
  ~driverTask() { Stop(); }

  void Start(const base::Context& parent, std::function<void(const base::Context&)> body);
  void Stop();

 private:
  base::Context context_;
  std::jthread thread_;
};

}  // namespace agent
