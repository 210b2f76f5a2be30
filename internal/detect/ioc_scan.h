// The file scan of the agent: walks paths, hashes every regular file, reports
// files whose SHA-256 is a known indicator of compromise and hands every
// other file to the caller's judge.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/match/set.h"
#include "internal/protocol/records.h"

namespace detect {

// Decides about one file that is no indicator match, given its path as
// walked and its SHA-256 (lower-case hex); nullopt adds no event.
using Judge = std::function<std::optional<protocol::Event>(const std::string& path, const std::string& sha256)>;

// Keys "path|sha256" of files already reported or judged; owned by the caller.
using SeenSet = std::unordered_set<std::string>;

struct ScanLimits {
  // The scan stops at the first entry after this many hashed files.
  int64_t maxFiles = 200000;
  // Tasks that hash and judge files. At 1 everything runs on the caller's
  // thread; above, a pool of that many threads does the hashing and the
  // judging while the caller walks and decides in walk order, so the result
  // is the same as with 1.
  int workers = 1;
  // Once a stop is requested the walk ends at its next entry and no further
  // file is hashed or judged (those already queued count as unread): the
  // scan returns within about one file's work, its result partial.
  std::stop_token stop;
};

struct ScanResult {
  std::vector<protocol::Event> events;  // in walk order
  int64_t scanned = 0;                  // regular files hashed
  int64_t unread = 0;                   // entries that could not be read
  int64_t excluded = 0;                 // entries that matched an exclusion
};

// Walks roots (see walk.h for the order and the counting), hashes every
// regular file of at most 256 MiB and, for each file:
//  - whose SHA-256 is among iocs (lower-cased here; other entries simply
//    never match): one "ioc.match" event per new key of seen;
//  - otherwise, when judge is set and the key is new: judge's event, if any.
// A key enters seen when its file is reported or judged, so the same content
// at the same path is handled once per set. Never fails; every problem is
// counted. seen must not be touched elsewhere meanwhile; only the caller's
// thread changes it. With one worker the judge runs on the caller's thread;
// with more it runs on the pool's threads, several files at once, so it must
// be safe to call concurrently. A default Set excludes nothing.
ScanResult ScanIOCs(const std::vector<std::string>& roots, const std::vector<std::string>& iocs, SeenSet& seen,
                    const match::Set& exclusions, const Judge& judge, const ScanLimits& limits = {});

}  // namespace detect
