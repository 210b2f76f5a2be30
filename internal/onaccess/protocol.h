// The guard child protocol: JSON values exchanged between the agent and its
// on-access guard child. The parent writes one GuardStart and then Settings
// values on the child's standard input; the child writes GuardMessage values
// on its standard output, one JSON object and a line feed each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/json.h"
#include "internal/base/slice.h"
#include "internal/onaccess/scanner.h"

namespace onaccess {

// What the monitor watches.
struct Config {
  std::string Mode;
  base::Slice<std::string> Paths;
  base::Slice<int32_t> Exempt;  // process ids left out of the check
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("mode", &Config::Mode), field("paths", &Config::Paths, kOmitEmpty),
                  field("exempt", &Config::Exempt, kOmitEmpty));
  }
};

// The rules the parent sends; every key is left out when empty.
struct Settings {
  base::Slice<std::string> Hashes;      // indicators whose files are blocked
  base::Slice<std::string> Names;       // program names to block
  base::Slice<std::string> Protected;   // hashes no rule may block
  base::Slice<std::string> Exclusions;  // path patterns left out of the check
  std::string AppsMode;                 // "audit", "enforce" or off
  base::Slice<std::string> AppPaths;
  base::Slice<std::string> AppHashes;
  std::string EngineMode;  // "detect", "enforce" or off
  base::Slice<std::string> Allowed;  // hashes the engine never blocks
  std::string DefinitionsDir;        // the folder of stored definitions packages
  int64_t DefinitionsSequence = 0;   // the package the parent has loaded
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("hashes", &Settings::Hashes, kOmitEmpty), field("names", &Settings::Names, kOmitEmpty),
                  field("protected", &Settings::Protected, kOmitEmpty),
                  field("exclusions", &Settings::Exclusions, kOmitEmpty),
                  field("appsMode", &Settings::AppsMode, kOmitEmpty),
                  field("appPaths", &Settings::AppPaths, kOmitEmpty),
                  field("appHashes", &Settings::AppHashes, kOmitEmpty),
                  field("engineMode", &Settings::EngineMode, kOmitEmpty),
                  field("allowed", &Settings::Allowed, kOmitEmpty),
                  field("definitionsDir", &Settings::DefinitionsDir, kOmitEmpty),
                  field("definitionsSequence", &Settings::DefinitionsSequence, kOmitEmpty));
  }
};

// The first value the parent writes.
struct GuardStart {
  Config config;
  Settings settings;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("config", &GuardStart::config), field("settings", &GuardStart::settings));
  }
};

// A copy of a Scanner's counters.
struct Counters {
  uint64_t Checked = 0;
  uint64_t Denied = 0;
  uint64_t Skipped = 0;
  uint64_t Excluded = 0;
  uint64_t Overflow = 0;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("checked", &Counters::Checked), field("denied", &Counters::Denied),
                  field("skipped", &Counters::Skipped), field("excluded", &Counters::Excluded),
                  field("overflow", &Counters::Overflow));
  }
  friend bool operator==(const Counters&, const Counters&) = default;
};

// Reads the counters one by one.
Counters CountersOf(const Stats& stats);

// What the child writes; each message sets exactly one key.
struct GuardMessage {
  bool Ready = false;
  std::string Error;
  std::optional<onaccess::Finding> Finding;
  std::optional<Counters> Stats;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("ready", &GuardMessage::Ready, kOmitEmpty), field("error", &GuardMessage::Error, kOmitEmpty),
                  field("finding", &GuardMessage::Finding, kOmitEmpty),
                  field("stats", &GuardMessage::Stats, kOmitEmpty));
  }
};

}  // namespace onaccess
