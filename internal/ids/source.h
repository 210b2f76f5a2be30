// The IDS host source: once per poll, the new authentication and
// firewall-log evidence, the TCP table with its processes, the local
// networks and the addresses that must never be blocked. It decides nothing.
//
// Threads: a HostSource is touched by one poll at a time; the caller starts
// the next poll only after taking the previous result. The poll's context is
// the only time limit of the commands it runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/enforce/runner.h"
#include "internal/host/interfaces.h"
#include "internal/ids/cursor.h"
#include "internal/ids/engine.h"

namespace ids {

// The result of one poll; every failure of the poll is inside it.
struct Sample {
  std::vector<Observation> Records;      // new log evidence, in reading order
  std::vector<Connection> Connections;   // the TCP table with process names and start times
  std::vector<Prefix> LAN;               // networks of the interfaces that are up and not loopback
  std::vector<std::string> Protected;    // own addresses and default gateways
  std::optional<base::Error> SafetyError;  // why Protected is not a complete inventory
  std::vector<base::Error> Errors;       // reading failures, in the order met
  std::string Limit;                     // what this platform cannot observe; empty when nothing
};

class Source {
 public:
  virtual ~Source() = default;
  // One poll: reads from the cursor on and advances it in place.
  virtual Sample Poll(const base::Context& context, base::Time now, Cursor& cursor) = 0;
};

// The time of a log line: an RFC 3339 first field, or a classic syslog stamp
// ("Mar  5 09:07:01") in the year and zone offset of now, a year earlier
// when that lies more than a day after now.
std::optional<base::Time> authTime(std::string_view line, base::Time now);

class HostSource final : public Source {
 public:
  HostSource(std::string platform, std::shared_ptr<enforce::OutputRunner> runner)
      : Platform(std::move(platform)), Runner(std::move(runner)) {}

  Sample Poll(const base::Context& context, base::Time now, Cursor& cursor) override;

  std::string Platform;
  std::shared_ptr<enforce::OutputRunner> Runner;

  // Authentication logs to try, in order; empty: "/var/log/auth.log", then
  // "/var/log/secure".
  std::vector<std::string> authPaths;
  // The interface listing; replaceable in tests.
  std::function<base::Result<std::vector<host::Interface>>()> interfaces = host::listInterfaces;

  // The steps of a poll.
  // Log evidence read, with the failure that ended the reading, if any.
  struct Evidence {
    std::vector<Observation> Records;
    std::optional<base::Error> Error;
  };
  Evidence journal(const base::Context& context, Cursor& cursor);
  Evidence authLogs(base::Time now);
  base::Result<std::vector<Connection>> connections(const base::Context& context, base::Time now);
  struct Inventory {
    std::vector<std::string> Protected;
    std::vector<Prefix> LAN;
    std::optional<base::Error> Error;
  };
  Inventory safety(const base::Context& context);

 private:
  // How far an authentication log has been read.
  struct fileTail {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t offset = 0;
    std::string partial;  // an unfinished line
  };

  enforce::StepOutput output(const base::Context& context, std::string name, std::vector<std::string> args);
  std::optional<base::Error> gateways(const base::Context& context, std::vector<std::string>& texts);
  std::optional<base::Error> linuxGateways(const base::Context& context, std::vector<std::string>& texts);
  // The JSON list ip prints for args; notAList is the error for another value.
  base::Result<base::json::Value> ipList(const base::Context& context, std::vector<std::string> args,
                                         std::string_view notAList);

  base::Time started_;
  std::map<std::string, fileTail> auth_;
};

}  // namespace ids
