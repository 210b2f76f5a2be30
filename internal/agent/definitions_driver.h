// The definitions driver's records: what the agent keeps of the loaded
// definitions package, and what its download task hands back.
//
// Threads: definitionsState belongs to the agent's main task; the download
// task only sends one definitionsResult on done, whose handle it shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/ed25519.h"
#include "internal/base/error.h"
#include "internal/definitions/definitions.h"
#include "internal/definitions/download.h"
#include "internal/protocol/records.h"

namespace agent {

// The folder of stored definitions packages: "definitions" beside the state file.
std::string DefinitionsDir(const std::string& statePath);

// The console address built into the program, used without a console of our own.
std::string DefaultConsole();

// A download's outcome: a package saved in the folder and/or an error.
struct definitionsResult {
  std::shared_ptr<const definitions::Package> pkg;
  std::optional<base::Error> err;
};

using definitionsDownload = std::function<base::Result<std::optional<definitions::Package>>(
    const base::Context&, const definitions::Source&, const definitions::Checks&)>;

struct definitionsState {
  bool started = false;  // the start step ran (once per agent)
  bool busy = false;     // a download task is in flight
  // The adopted package; null while the built-in content serves.
  std::shared_ptr<const definitions::Package> pkg;
  // The highest stored folder that failed at the last look, by sequence and
  // by identity ("device:inode"), so that one saved anew is tried again.
  int64_t refused = 0;
  std::string refusedIdentity;
  protocol::DefinitionsStatus status;
  base::Channel<std::shared_ptr<definitionsResult>> done{1};

  // Replaceable by tests: the download, the signing key and the address
  // used without a console.
  definitionsDownload download = definitions::Download;
  std::function<base::Result<base::PublicKey>()> key = definitions::Key;
  std::string defaultServer = DefaultConsole();
};

}  // namespace agent
