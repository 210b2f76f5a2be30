// The IDS driver's records: what the agent keeps of the intrusion detection
// (its engine, poll source, settings in force and inventory of addresses
// never to block), one poll's result, and the poll task itself.
//
// Threads: idsWatch belongs to the agent's main task. The poll task works on
// copies and on the source, which only one poll at a time uses, and hands its
// single result over the watch's results queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/enforce/records.h"
#include "internal/ids/cursor.h"
#include "internal/ids/engine.h"
#include "internal/ids/source.h"
#include "internal/protocol/policy.h"

namespace agent {

// "sin consola: bloqueo suspendido": blocking waits for a console, whose
// addresses must never be blocked. Found by identity, also inside a joined
// error.
const base::Error& errNoConsole();

// One poll's result.
struct idsResult {
  ids::Sample sample;
  ids::Cursor cursor;   // as the poll left it
  int64_t version = 0;  // the policy version when the poll started
};

// A block due from one detection, installed with the others of its poll.
struct idsBlock {
  std::string address;
  base::Time until;
  std::string technique;                    // of the detection
  base::Map<base::json::Value> details;     // of the detection
};

// What one poll's detections leave to do once every one is emitted.
struct idsDue {
  std::vector<idsBlock> blocks;  // installed together
  bool leaseLimit = false;       // a block was refused: the leases were at their limit
};

// The system's resolver: the addresses of a host name.
using hostResolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

struct idsWatch {
  ids::Engine engine = ids::Engine::New();  // replaced by an empty one whenever the settings change
  std::shared_ptr<ids::Source> source;      // made at the first poll; tests may set their own
  base::Channel<idsResult> results{1};
  bool busy = false;  // a poll is in flight
  base::Time next;    // the earliest start of the next poll
  protocol::IDSPolicy policy;  // the normalised settings in force; off at start
  int64_t version = 0;         // the policy version of those settings
  bool applied = false;        // the state's leases are installed since the last change
  std::vector<std::string> protectedIPs;  // never to block, from the last current poll
  base::Time safetyAt;                    // when that inventory arrived
  std::optional<base::Error> safetyErr;   // why it is incomplete
  std::string lastError;                  // the last error status text, reported once
  // The limit of one poll, its commands and the console's name resolution.
  std::chrono::nanoseconds pollLimit{std::chrono::seconds(10)};
};

std::unique_ptr<idsWatch> newIDSWatch();

// What one poll starts from: copies, and the source it alone uses meanwhile.
struct idsPoll {
  std::shared_ptr<ids::Source> source;
  base::Time now;
  ids::Cursor cursor;
  std::string server;  // the console address; empty without a console
  std::string mode;
  std::vector<enforce::Endpoint> endpoints;
  int64_t version = 0;
  hostResolver resolve;
};

// One poll under context (which the caller limits): the source's sample,
// completed with the console's addresses and endpoints as protected ones,
// or the reason they are not known.
idsResult pollIDS(const base::Context& context, idsPoll poll);

// The addresses of host from resolve, or the context's error once it ends
// first. The resolver cannot be interrupted: it runs on a thread of its own
// that owns its inputs and whose late answer is dropped.
base::Result<std::vector<std::string>> resolveWithin(const base::Context& context, const hostResolver& resolve,
                                                     const std::string& host);

}  // namespace agent
