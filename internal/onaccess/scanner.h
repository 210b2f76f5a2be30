// What file accesses are checked against while they happen: hash rules,
// blocked program names, exclusions, an application allow list and the
// engine heuristics, with counters of what was checked.
//
// Threads: each rule group sits behind an atomic pointer, so a setter
// replaces a group in one step while checks in flight keep the group they
// read. The counters are atomic; the remembered verdicts have their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/engine/engine.h"
#include "internal/match/set.h"

namespace onaccess {

struct Stats {
  std::atomic<uint64_t> Checked{0};
  std::atomic<uint64_t> Denied{0};
  std::atomic<uint64_t> Skipped{0};
  std::atomic<uint64_t> Excluded{0};
  std::atomic<uint64_t> Overflow{0};
};

// The remembered outcome of checking one file.
struct Verdict {
  bool Match = false;
  std::string Reason;
  std::string SHA256;
  bool Skipped = false;
  bool Audit = false;
  std::string Verdict;  // the engine's verdict word
  int64_t Score = 0;
  std::vector<std::string> Rules;
};

// One event of the on-access check. Reason: "app" (a program outside the
// application list), "process" (a blocked name), "engine" (an engine
// verdict), "stopped" and "degraded" (the guard child ended or could not
// apply settings; the error text in Path), any other word a hash rule. Its
// JSON keys are the field names.
struct Finding {
  std::string Path;
  std::string SHA256;
  int64_t PID = 0;
  std::string Process;
  std::string Reason;
  bool Blocked = false;
  std::string Verdict;
  int64_t Score = 0;
  base::Slice<std::string> Rules;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("Path", &Finding::Path), field("SHA256", &Finding::SHA256), field("PID", &Finding::PID),
                  field("Process", &Finding::Process), field("Reason", &Finding::Reason),
                  field("Blocked", &Finding::Blocked), field("Verdict", &Finding::Verdict),
                  field("Score", &Finding::Score), field("Rules", &Finding::Rules));
  }
  friend bool operator==(const Finding&, const Finding&) = default;
};

// Hash rules, blocked names and exclusions.
struct Rules {
  std::set<std::string> hashes;  // lower-case SHA-256 texts to block
  std::set<std::string> names;   // lower-case program names to block
  match::Set exclusions;
};

// The application allow list.
struct Applications {
  bool enforce = false;  // "enforce" blocks, "audit" reports
  match::Set paths;      // allowed program paths
  std::set<std::string> hashes;  // allowed SHA-256 texts, protected hashes included
};

// The engine heuristics.
struct Heuristics {
  engine::Engine engine;
  bool enforce = false;  // "enforce" blocks, "detect" reports
  std::set<std::string> allowed;  // hashes the engine never blocks
};

class Scanner {
 public:
  // No rules, no application list, no heuristics.
  Scanner();

  onaccess::Stats Stats;

  // Installs hash and name rules; a hash that (lower-cased) is protected is
  // refused instead and returned, lower-cased, in input order.
  std::vector<std::string> SetRules(const std::vector<std::string>& hashes, const std::vector<std::string>& names,
                                    const std::set<std::string>& protectedHashes, match::Set exclusions);
  // "audit" or "enforce" install the list; any other mode switches it off.
  void SetApplications(const std::string& mode, match::Set paths, const std::vector<std::string>& hashes,
                       const std::set<std::string>& protectedHashes);
  // Forgets remembered verdicts; "detect" or "enforce" with an engine install
  // the heuristics, anything else switches them off.
  void SetEngine(std::optional<engine::Engine> engine, const std::string& mode, std::set<std::string> allowed);

  // The groups in force; absent when switched off.
  std::shared_ptr<const onaccess::Rules> Rules() const { return rules_.load(); }
  std::shared_ptr<const onaccess::Applications> Applications() const { return apps_.load(); }
  std::shared_ptr<const onaccess::Heuristics> Heuristics() const { return heur_.load(); }

  // Outcomes remembered by a check, keyed by the check's choice of text.
  void Remember(const std::string& key, const Verdict& verdict);
  std::optional<Verdict> Remembered(const std::string& key);

 private:
  std::atomic<std::shared_ptr<const onaccess::Rules>> rules_;
  std::atomic<std::shared_ptr<const onaccess::Applications>> apps_;
  std::atomic<std::shared_ptr<const onaccess::Heuristics>> heur_;
  std::mutex mu_;
  std::map<std::string, Verdict> verdicts_;
};

// The system programs whose hashes no rule may block, then this program's own
// executable (as the kernel records it) when it can be found.
std::vector<std::string> CriticalFiles();

// The SHA-256 of the file's content in lower-case hex; empty on any failure.
std::string HashFile(const std::string& path);

}  // namespace onaccess
