// The local service: the operations that local programs ask of the running
// agent through the control socket, and the pause-and-run loop that stops
// the agent's work while an operation rewrites its files.
//
// The agent and the operations share no memory: operations read and write
// the state folder. "status" and "getProtection" only read; every other
// operation holds a try-lock for its whole run (a second one is answered
// "busy" at once), and those that rewrite the agent's files run while the
// agent's work is stopped (Pause); the work then starts afresh and reads the
// folder again. "updateDefinitions", open to every caller, takes the
// administrators' lock only for an administrator: ordinary users share a
// lock of their own, so none of them ever makes an administrator's
// operation busy.
//
// Threads: Handle is called concurrently from the socket's connections. The
// fields are set before RunWithLocal starts and not changed afterwards.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/agent/state.h"
#include "internal/base/context.h"
#include "internal/base/ed25519.h"
#include "internal/base/error.h"
#include "internal/enforce/runner.h"
#include "internal/localapi/audit_log.h"
#include "internal/localapi/peer.h"
#include "internal/localapi/server.h"
#include "internal/localapi/wire.h"

namespace localapi {

// Work that runs while the agent's work is stopped.
using Operation = std::function<base::Status(const base::Context& context)>;

class LocalService {
 public:
  // The agent's state file; every other file lies in its folder.
  std::string StatePath;
  // Runs an operation while the agent's work is stopped; installed by
  // RunWithLocal, absent in a service without the loop.
  std::function<base::Status(const base::Context& context, const Operation& operation)> Pause;
  // Enrols with the console and saves the new state at the path.
  using Enroller = std::function<base::Result<agent::State>(const base::Context& context, std::string_view server,
                                                            std::string_view token, const std::string& statePath)>;
  Enroller Enroll;
  // Runs the clean-up plans; an executing runner also under a dry run.
  std::shared_ptr<enforce::Runner> Runner;
  // The socket to serve; empty serves none.
  std::string Address;
  ServerOptions Socket;
  // Where to enrol and fetch definitions when nothing names a console.
  std::string DefaultServer;
  // Whether a text is an enrolment token.
  std::function<bool(std::string_view token)> ValidToken;
  // The definitions key and the sequence built into the program.
  std::function<base::Result<base::PublicKey>()> DefinitionsKey;
  int64_t EmbeddedSequence = 0;
  std::function<std::string()> Hostname;
  std::string Version;
  // The platform word local policies are translated for.
  std::string Platform;
  // The size "local-api.log" keeps within; one older file beside it.
  size_t AuditLimit = 4 << 20;

  LocalService() = default;
  // Writes the audit's pending refusal summaries.
  ~LocalService();

  // A service over statePath with the program's defaults: agent::Enroll, an
  // executing runner, the built-in definitions key and sequence, the host's
  // name, the agent's version and platform. Address, DefaultServer and
  // ValidToken are the caller's.
  static std::unique_ptr<LocalService> New(std::string statePath);

  // Answers one request; refusals are answers, never errors. The four
  // state-changing operations leave an audit line.
  Response Handle(const base::Context& context, const Peer& peer, const Request& request);

  // The operations, each checking the caller's rights itself.
  Response status();
  Response protection();
  Response enrollRequest(const base::Context& context, const Peer& peer, const Request& request);
  Response unenrollRequest(const base::Context& context, const Peer& peer, const Request& request);
  Response setLocalPolicy(const base::Context& context, const Peer& peer, const Request& request);
  Response updateDefinitions(const base::Context& context, const Peer& peer);
  // Appends one line to "local-api.log" beside the state file and logs
  // it; repeated refusals are summarised (audit_log.h).
  void audit(const Peer& peer, std::string_view op, const Response& response);

 private:
  Response setEnrolledShields(const base::Context& context, const agent::State& state, const Request& request);
  base::Result<agent::State> enrollInto(const base::Context& context, const std::string& server,
                                        const std::string& token, const std::string& target, const std::string& user);
  base::Result<agent::State> enrollDirectly(const base::Context& context, const std::string& server,
                                            const std::string& token, const std::string& user);
  base::Result<agent::State> enrollPaused(const base::Context& context, const std::string& server,
                                          const std::string& token, const std::string& user);

  std::string auditPath() const;

  auditLog audits_;
  std::mutex mu_;              // taken only with try_lock
  std::mutex userDefinitions_;  // ordinary users' "updateDefinitions"; only with try_lock
  std::mutex saving_;           // one definitions package saved at a time
};

// The paused part of "unenroll": a farewell to the console, the agent's
// clean-up (and the end of isolation), then the update folder and the state
// file removed. A failed clean-up stops it before anything is removed.
base::Status unenroll(const base::Context& context, const std::string& statePath, const std::string& user,
                      std::shared_ptr<enforce::Runner> runner);

// Serves the service's socket and runs work under a context of its own;
// each Pause stops the work, runs the operation with root and starts the
// work again. Returns the work's own result (never one cut short by a
// pause), or success once root has ended after an operation. The socket is
// served until it returns.
base::Status RunWithLocal(const base::Context& root, LocalService& service, const Operation& work);

}  // namespace localapi
