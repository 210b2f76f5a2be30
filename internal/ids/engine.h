// The intrusion detection engine: counts log evidence per remote address and
// new outbound sockets per process inside sliding windows, and raises
// "ids.detected" events when a policy threshold is reached. Holds only
// counters, within fixed limits; runs no command and decides no blocking.
// Not safe for concurrent use: one caller, one call at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/time.h"
#include "internal/ids/address.h"
#include "internal/protocol/policy.h"
#include "internal/protocol/records.h"

namespace ids {

// One piece of evidence from a log record.
struct Observation {
  std::string ID;      // unique per record; empty evidence is ignored
  std::string Kind;    // "failure", "success", "port" (and "outbound" inside the engine)
  std::string Source;  // remote address text
  std::string Sensor;  // "journald", "auth.log", "Windows Security", "tcp-table"
  base::Time At;
  int Port = 0;  // destination port of a "port" observation
  friend bool operator==(const Observation&, const Observation&) = default;
};

// One TCP socket of the computer.
struct Connection {
  int PID = 0;          // 0 when the table does not say
  std::string Process;  // empty when the process list lacks the PID
  base::Time StartedAt;  // zero when the process list lacks the PID
  AddrPort Local;
  AddrPort Remote;
  bool Outbound = false;  // the local port is not a listening one
  friend bool operator==(const Connection&, const Connection&) = default;
};

class Engine {
 public:
  // Empty tables.
  static Engine New() { return Engine(); }

  // Counts log evidence; the events it raises, in the order of the observations.
  std::vector<protocol::Event> Observe(base::Time now, const std::vector<Observation>& observations,
                                       const protocol::IDSPolicy& policy);
  // Counts new outbound sockets of recently started processes to the local
  // networks; the events it raises.
  std::vector<protocol::Event> Connections(base::Time now, const std::vector<Connection>& connections,
                                           const protocol::IDSPolicy& policy, const std::vector<Prefix>& prefixes);

  // Evidence refused because a limit was reached; only grows.
  uint64_t Dropped = 0;

  // Points held in all buckets (for tests and diagnostics).
  int64_t stored() const { return stored_; }
  size_t bucketCount() const { return buckets_.size(); }
  size_t socketCount() const { return sockets_.size(); }

 private:
  struct point {
    base::Time at;
    int port = 0;
    std::string id;
  };
  struct bucket {
    std::vector<point> points;  // arrival order
    base::Time alerted;         // zero: never
    bool success = false;       // a success-after-failures was reported since the last alert
    // Indexes over points: their IDs, how many carry each port above 0, and
    // the oldest time among them (so that most calls skip the filtering).
    std::unordered_set<std::string> ids;
    std::map<int, int> ports;
    base::Time oldest;
  };

  void prune(base::Time now);
  bucket* add(base::Time now, const std::string& key, int64_t windowSeconds, const Observation& observation);
  void dropExpired(bucket& b, base::Time cutoff);

  int64_t stored_ = 0;
  std::unordered_map<std::string, bucket> buckets_;
  std::unordered_map<std::string, base::Time> sockets_;
};

}  // namespace ids
