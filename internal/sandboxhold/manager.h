// The download hold: new files wait until the console has judged them in its
// sandbox. A Manager keeps a table of every file it was asked about, keyed by
// the SHA-256 of its content, in one JSON file ("sandbox-hold.json").
//
// Threads: every method may be called from any task. One lock guards the
// table; Check holds it while it calls Eligible and while it saves, and Step
// releases it around every Fetch so questions are answered meanwhile.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/slice.h"
#include "internal/base/time.h"
#include "internal/sandboxhold/policy.h"

namespace sandboxhold {

// One held file.
struct Entry {
  std::string SHA256;               // the entry's key
  base::Slice<std::string> Paths;   // distinct paths in the order first seen, at most 64
  base::Time First;                 // created
  base::Time Last;                  // last asked about by a pass; zero until then
  std::string Verdict = "unknown";  // the console's word
  std::string Action = "wait";      // the console's action word
  std::string Error;                // the last failure of a pass, or the upload-limit note
  bool Uploaded = false;            // a console verdict was taken
  bool Notified = false;            // Findings reported it
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("sha256", &Entry::SHA256), field("paths", &Entry::Paths), field("first", &Entry::First),
                  field("last", &Entry::Last), field("verdict", &Entry::Verdict), field("action", &Entry::Action),
                  field("error", &Entry::Error, kOmitEmpty), field("uploaded", &Entry::Uploaded),
                  field("notified", &Entry::Notified));
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The console's answer about one file. Status "missing": the console does not
// hold the file; an empty Status or "missing" carries no verdict.
struct Reply {
  std::string Kind;
  std::string AgentID;
  std::string SHA256;
  std::string Nonce;
  std::string Status;
  std::string Verdict;
  std::string Action;
  base::Time ExpiresAt;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("kind", &Reply::Kind), field("agentId", &Reply::AgentID), field("sha256", &Reply::SHA256),
                  field("nonce", &Reply::Nonce), field("status", &Reply::Status), field("verdict", &Reply::Verdict),
                  field("action", &Reply::Action), field("expiresAt", &Reply::ExpiresAt));
  }
};

// Asks the console for the verdict of key (upload false), or sends the file at
// path as the sample for key (upload true). Called without the lock held;
// without one no pass runs.
using Fetch = std::function<base::Result<Reply>(const base::Context& context, const std::string& key,
                                                const std::string& path, bool upload)>;

// Whether a file not yet in the table is subject to the hold at all.
using EligibleFunc = std::function<bool(const std::string& path, const struct stat& status,
                                        const std::vector<std::string>& trustedPublishers, bool recentlyWritten)>;

struct Answer {
  bool allow = false;
  std::string reason;
  friend bool operator==(const Answer&, const Answer&) = default;
};

class Manager {
 public:
  // Loads the table from file (empty path: the table is not persisted). A file
  // that cannot be read or decoded, or holds more than 4,096 entries, gives an
  // empty table.
  static std::unique_ptr<Manager> New(std::string file, Fetch fetch);

  // Hooks, set before the Manager is shared between tasks. Now is the system
  // clock after New; without Eligible no file is held.
  std::function<base::Time()> Now;
  EligibleFunc Eligible;

  // Installs the hold settings, clamped as Policy::Defaults does.
  void Configure(const Policy& policy);
  // Whether the file may run now, and why; never asks the console.
  Answer Check(const std::string& path, const std::string& sha256);
  // One pass of console requests: at most 32, each entry at most once every
  // 10 seconds, stopping at the first failure or when the context ends.
  void Step(const base::Context& context);
  // The entries to act on now (condemned while the mode is "block"), each
  // reported once until the console changes its word again.
  std::vector<Entry> Findings();
  // The keys of the entries the console released, in no fixed order.
  std::vector<std::string> Releases();
  // Notes that path was just written.
  void Written(const std::string& path);
  // The installed upload limit in bytes.
  int64_t MaxBytes();

 private:
  Manager(std::string file, Fetch fetch) : file_(std::move(file)), fetch_(std::move(fetch)) {}
  bool on() const { return policy_.Mode == "block" || policy_.Mode == "report"; }
  bool recentlyWritten(const std::string& path, const base::Time& now) const;
  // Makes room for a new key by dropping the decided entry ("clean" with
  // "allow", or "release") asked about longest ago; false when none is.
  bool evictDecided();
  Answer answerFor(const Entry& entry, const base::Time& now) const;
  // Writes the table; failures are ignored and the next save writes it whole.
  void save() const;

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::vector<base::Time> attempts_;  // upload starts within the sliding hour
  const std::string file_;
  Policy policy_;
  const Fetch fetch_;
  bool busy_ = false;
  std::map<std::string, base::Time> written_;
};

// True when Windows marked the file as coming from the internet (zone 3 or 4
// in its "Zone.Identifier" stream).
bool InternetOrigin(const std::string& path);

}  // namespace sandboxhold
