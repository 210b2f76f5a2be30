// The release store: verifies signed release notices, downloads and checks a
// release's executable into a folder of its own, records which release is
// installed, on trial or committed, keeps every rollback until the agent has
// reported it, and runs the installed release under watch (Supervise).
//
// Ownership and threads: a Store is a small value (folder, key, log, timing)
// and keeps no other state in memory; everything lives in Dir. Call one
// operation at a time per process. Another process (the running release) may
// use the same folder at once: every record is replaced atomically, so a
// reader sees the old or the new record, never a mix.
//
// Errors: texts in Spanish, returned; nothing is logged except the lines the
// supervisor and rollbacks write through Log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/ed25519.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/protocol/records.h"
#include "internal/update/manifest.h"

namespace update {

// "hay una versión nueva por iniciar": the agent staged a newer release and
// ends its run; found by identity through any wrapping.
const base::Error& ErrNewVersion();

// One rollback, kept in "failed.json" (oldest first) for good.
struct Failure {
  std::string Version;
  std::string Reason;
  bool Reported = false;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("version", &Failure::Version), field("reason", &Failure::Reason),
                  field("reported", &Failure::Reported));
  }
  friend bool operator==(const Failure&, const Failure&) = default;
};

// The installed release, kept in "slot.json".
struct slot {
  protocol::Envelope Release;                  // the notice exactly as the console sent it
  bool Trial = false;                          // true from staging until the release commits
  std::optional<protocol::Envelope> Previous;  // the committed release it replaced

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("release", &slot::Release), field("trial", &slot::Trial),
                  field("previous", &slot::Previous, kOmitEmpty));
  }
};

// The supervisor's clock and intervals; tests shorten them.
struct SuperviseTiming {
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
  std::chrono::nanoseconds tick{std::chrono::seconds(1)};
  TrialBounds trial;
  std::chrono::nanoseconds stopWindow{std::chrono::minutes(10)};  // three stops inside it roll back
  std::chrono::nanoseconds pause{std::chrono::seconds(5)};        // before a restart
  std::chrono::nanoseconds grace{std::chrono::seconds(10)};       // SIGTERM to SIGKILL
  std::chrono::nanoseconds recheck{std::chrono::hours(24)};       // of a committed release
};

// The installed release as `active` found it.
struct activeRelease {
  std::optional<slot> installed;  // none when nothing is installed
  Manifest manifest;              // as far as it was decoded
  base::Status status;            // why the installed release does not verify
};

// How a child run ended: 75 or 76 as the child gave them, 0 after a
// cancellation, else at least 1 with a reason.
struct childEnd {
  int code = 0;
  std::string reason;
};

// The agent's work in this process; ErrNewVersion makes Supervise look again.
using Work = std::function<base::Status(const base::Context&)>;

struct Store {
  std::string Dir;
  base::PublicKey Key;  // must have signed every release notice
  base::LogFunc Log;    // New installs one that discards
  SuperviseTiming Timing;

  // Verifies a release notice and checks its manifest.
  base::Result<Manifest> Open(std::string_view payload, std::string_view signature) const;
  // Downloads the release's executable, checks it against the manifest that
  // Open gave, installs it and records it on trial.
  base::Status Stage(const base::Context& context, std::string_view payload, std::string_view signature,
                     const Manifest& manifest) const;
  // Ends the trial of the installed release when it is that version; true
  // when it did.
  base::Result<bool> Commit(std::string_view version) const;
  // Whether that version was ever rolled back.
  bool Failed(std::string_view version) const;
  // The rollbacks not reported yet, now marked reported.
  std::vector<Failure> Unreported() const;

  // Runs work in this process while no newer verified release is installed,
  // and the installed newer release as a watched child otherwise (see
  // supervise.cpp). Returns work's result (not ErrNewVersion), "la consola
  // rechazó al agente" for a child's status 76, or the context's error.
  base::Status Supervise(const base::Context& context, std::string_view running, const std::vector<std::string>& args,
                         const Work& work) const;

  // ---- for the supervisor and tests ----
  std::string slotPath() const;
  std::string failedPath() const;
  std::string binary(std::string_view version) const;
  // The installed release, verified: notice, then the executable's hash.
  activeRelease active() const;
  // Undoes an installed release: records the failure (unless version is
  // empty), then restores the slot's Previous or removes the record. False
  // when the record could be neither rewritten nor removed.
  bool rollback(const std::optional<slot>& installed, std::string_view version, std::string_view reason) const;
  // Removes every version folder but those of kept's notices (all when none).
  void prune(const slot* kept) const;
  // Runs one release as a child until it ends, the trial fails or context ends.
  childEnd child(const base::Context& context, const std::string& path, const std::vector<std::string>& args,
                 const Manifest& manifest) const;

 private:
  void log(const std::string& message) const;
};

// A store for folder with the release key (standard base64 of the key's DER
// SubjectPublicKeyInfo, as the build supplies it). The folder is not made here.
base::Result<Store> New(std::string folder, std::string_view keySetting);

// The last 400 bytes of a file without white space at either end; empty when
// it cannot be read.
std::string tail(const std::string& path);

}  // namespace update
