// The launch watcher's records: the running programs seen at the last step,
// the jobs handed to the analyzer task and the findings it hands back.
//
// Threads: launchWatch belongs to the agent's main task, which alone touches
// known, started and dropped. The analyzer task reads only its jobs, its own
// cache and the trusted and publisher hooks; the two talk only through the
// jobs and found queues. When the record goes away both queues are closed,
// and the analyzer ends after the job at hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/engine/engine_types.h"
#include "internal/filestamp/stamp.h"
#include "internal/host/processes.h"
#include "internal/match/set.h"
#include "internal/prefilter/decider.h"
#include "internal/sandboxhold/manager.h"

namespace agent {

// "el proceso ya no existe": the answer of a terminate hook for a program
// that had already ended.
const base::Error& ErrProcessGone();

// The model scores of result as the details "ml" and "mlScript", each only
// when present.
void addModelScores(base::Map<base::json::Value>& details, const engine::Result& result);
// The result's detection identifiers in order.
std::vector<std::string> detectionIDs(const engine::Result& result);

// Everything the analyzer needs for one new program, fixed at the step that
// queued it.
struct launchJob {
  host::Launch process;
  prefilter::AnalyzeFunc analyze;
  std::string engineMode;  // the engine key of the moment
  std::shared_ptr<const match::Set> exclusions;
  std::shared_ptr<const std::set<std::string>> allowed;
  std::shared_ptr<const std::set<std::string>> indicators;
  std::shared_ptr<sandboxhold::Manager> sandbox;  // null unless the hold is on
};

// One finding of the analyzer for the main task.
struct launchFound {
  host::Launch process;
  engine::Result result;
  bool indicator = false;     // the file's hash is an indicator
  std::string sandboxReason;  // the hold's reason when it refused or reports the file
  std::string publisher;      // the signer of a suspicious signed file
};

// A program's signer; empty when unsigned or unknown.
using publisherFunc = std::function<std::string(const std::string& path)>;

// Results kept by the analyzer before its cache is emptied whole.
inline constexpr size_t kMaxLaunchCache = 4096;

// The analyzer's verdict cache, keyed by file stamp and engine key.
class launchCache {
 public:
  // The cached result for the file's stamp and key, else analyze's.
  engine::Result Get(const filestamp::Stamp& stamp, const std::string& key, const prefilter::AnalyzeFunc& analyze);
  size_t size() const { return results_.size(); }

 private:
  struct entry {
    filestamp::Stamp stamp;
    std::string key;
    friend bool operator==(const entry&, const entry&) = default;
  };
  struct entryHash {
    size_t operator()(const entry& e) const noexcept;
  };
  std::unordered_map<entry, engine::Result, entryHash> results_;
};

// The findings of one job, in the order the main task takes them.
std::vector<launchFound> judgeLaunch(const launchJob& job, launchCache& cache,
                                     const std::function<bool(const std::string&)>& trusted,
                                     const publisherFunc& publisher);

struct launchWatch {
  launchWatch();
  ~launchWatch();
  launchWatch(const launchWatch&) = delete;
  launchWatch& operator=(const launchWatch&) = delete;

  std::function<base::Result<std::vector<host::Launch>>()> list = host::Launches;
  std::function<base::Status(int pid, int64_t created)> terminate = host::Terminate;
  prefilter::AnalyzeFunc inspect;  // empty: the detector's analysis
  std::function<bool(const std::string& path)> trusted;
  publisherFunc publisher;
  std::set<std::pair<int, int64_t>> known;  // (pid, creation time) at the last listing
  base::Channel<launchJob> jobs{256};
  base::Channel<launchFound> found{256};
  bool started = false;
  int64_t dropped = 0;  // programs not analysed because jobs was full; never reset

  // Starts the analyzer on a task owned by the process; it ends when this
  // record goes away or the process stops.
  void startAnalyzer();
};

}  // namespace agent
