// The App Control deny list and its deployment, kept in the agent's state
// file under "appControl". A plain value owned by the agent's main task: not
// safe for concurrent use. Entries are made by EntryFor (authenticode.h); the
// policy document is PolicyXML (policy_xml.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/slice.h"
#include "internal/base/time.h"

namespace appcontrol {

// One denied file.
struct Entry {
  std::string SHA256;      // content hash, lower-case hex
  std::string AuthSHA1;    // Authenticode hashes, upper-case hex
  std::string AuthSHA256;
  std::string Path;
  base::Time Added;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("sha256", &Entry::SHA256), field("authSha1", &Entry::AuthSHA1),
                  field("authSha256", &Entry::AuthSHA256), field("path", &Entry::Path), field("added", &Entry::Added));
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Platform;

// Invariants: no two entries share AuthSHA256; Mode is empty exactly when
// Deployed is false after a successful Sync. Every member is left out of JSON
// when empty.
struct State {
  base::Slice<Entry> Entries;  // oldest first
  int64_t Version = 0;         // raised by each deployment
  bool Deployed = false;
  std::string Mode;            // the deployed mode word
  bool Pending = false;        // the list changed since the last deployment
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("entries", &State::Entries, kOmitEmpty), field("version", &State::Version, kOmitEmpty),
                  field("deployed", &State::Deployed, kOmitEmpty), field("mode", &State::Mode, kOmitEmpty),
                  field("pending", &State::Pending, kOmitEmpty));
  }

  // Appends entry unless one with the same AuthSHA256 is listed (false, nothing
  // changed); keeps the newest entries up to the limit (max <= 0: 200; at most
  // 1000) and marks the list pending.
  bool Add(const Entry& entry, int max);

  // Brings the installed policy in line with the list and mode: "audit" or
  // "enforce" deploy the list when it changed, any other mode withdraws a
  // deployed policy. Answers whether a deployment or removal took place. A
  // failing hook leaves Deployed, Mode and Pending as they were (Version keeps
  // its new value) and returns the hook's error.
  base::Result<bool> Sync(const Platform& platform, std::string_view mode, int max);
  friend bool operator==(const State&, const State&) = default;
};

}  // namespace appcontrol
