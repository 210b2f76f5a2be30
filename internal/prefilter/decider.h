// Launch pre-filter decisions: whether a file about to be run or opened may
// proceed. Verdicts are cached by the file's identity stamp, and concurrent
// questions about one file share one analysis.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "internal/engine/engine_types.h"
#include "internal/filestamp/stamp.h"
#include "internal/match/set.h"
#include "internal/sandboxhold/manager.h"

namespace prefilter {

// The download hold's question: (path, sha256) -> allowed and why.
using HoldFunc = std::function<sandboxhold::Answer(const std::string& path, const std::string& sha256)>;

struct Policy {
  // "enforce" lets ClamAV hits and complete "malicious" verdicts deny; "" and
  // "off" switch the pre-filter off unless there is a Hold hook; any other
  // word lets only indicators and the hold deny.
  std::string Mode;
  std::set<std::string> Indicators;  // SHA-256 texts whose files are denied
  std::set<std::string> Allowed;     // SHA-256 texts whose files are allowed
  match::Set Exclusions;             // allowed without analysis
  HoldFunc Hold;                     // may be empty
  std::function<void(const std::string& path)> Written;  // noted writes; may be empty
};

struct Decision {
  bool Allow = false;
  std::string Signature;  // the ClamAV signature name when Reason is "clamav"
  std::string Reason;
  engine::Result Result;  // the file's analysis; default before any analysis
};

using Operation = std::string;

// One question from the file-system filter driver. "open" is an access to a
// file; any other operation a program start.
struct Asked {
  std::string DevicePath;
  std::string Path;
  uint32_t ProcessID = 0;
  prefilter::Operation Operation;
};

// The full analysis of a file.
using AnalyzeFunc = std::function<engine::Result(const std::string& path)>;
// A ClamAV scan: the signature name of a hit, or nullopt. A failed scan is no hit.
using ClamFunc = std::function<std::optional<std::string>(const std::string& path)>;

// Safe from any number of tasks. The lock guards only the cache, the
// analyses under way and the generation; it is never held during an
// analysis, a ClamAV scan or a hold question.
class Decider {
 public:
  // clam may be empty.
  Decider(AnalyzeFunc analyze, ClamFunc clam);

  // Never fails: every failure is an allowed "unreadable" unless the hold decides.
  Decision Decide(const Policy* policy, const std::string& path);
  // Forgets every cached and pending verdict; analyses under way still answer
  // their callers but are not cached.
  void Reset();

 private:
  struct verdict {
    engine::Result result;
    std::string clam;  // signature name; empty without a hit
  };
  using pending = std::shared_future<verdict>;

  verdict verdictFor(const std::string& path, const filestamp::Stamp& stamp);
  verdict analyze(const std::string& path);

  const AnalyzeFunc analyze_;
  const ClamFunc clam_;
  std::mutex mu_;
  std::unordered_map<filestamp::Stamp, verdict> cache_;
  std::unordered_map<filestamp::Stamp, pending> inFlight_;
  uint64_t generation_ = 0;
};

// Verdicts kept before the cache is emptied whole.
inline constexpr size_t kMaxCachedVerdicts = 8192;

}  // namespace prefilter
