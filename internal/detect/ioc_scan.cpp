#include "internal/detect/ioc_scan.h"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/base/worker_pool.h"
#include "internal/detect/clock.h"
#include "internal/detect/file_hash.h"
#include "internal/detect/paths.h"
#include "internal/detect/walk.h"

namespace detect {
namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

protocol::Event iocMatchEvent(const std::string& path, const std::string& sha256) {
  protocol::Event event;
  event.Kind = "ioc.match";
  event.Severity = "high";
  event.Technique = "T1204.002";
  event.Summary = "Archivo con indicador conocido: " + baseName(path);
  event.OccurredAt = now();
  event.Details = {{"path", base::json::Value::String(path)}, {"sha256", base::json::Value::String(sha256)}};
  return event;
}

// What a hashed file calls for.
enum class action { none, report, judge };

// Decides about hashed files, in walk order: the first time a key is met it
// enters seen and its file is reported (an indicator) or judged.
class keyDecider {
 public:
  keyDecider(const std::vector<std::string>& iocs, SeenSet& seen, bool judging) : seen_(seen), judging_(judging) {
    for (const std::string& ioc : iocs) indicators_.insert(lowerCase(ioc));
  }

  action operator()(const std::string& path, const std::string& sha256) {
    const bool indicator = indicators_.contains(sha256);
    if (!indicator && !judging_) return action::none;
    if (!seen_.insert(path + "|" + sha256).second) return action::none;
    return indicator ? action::report : action::judge;
  }

 private:
  std::unordered_set<std::string> indicators_;
  SeenSet& seen_;
  const bool judging_;
};

// One task: each file is hashed, decided and judged on the walking thread.
class serialScan {
 public:
  serialScan(keyDecider& decide, const Judge& judge, std::vector<protocol::Event>& events)
      : decide_(decide), judge_(judge), events_(events) {}

  fileOutcome operator()(const std::string& path) {
    auto sha256 = hashFile(path);
    if (!sha256) return fileOutcome::unread;
    switch (decide_(path, *sha256)) {
      case action::report:
        events_.push_back(iocMatchEvent(path, *sha256));
        break;
      case action::judge:
        if (auto event = judge_(path, *sha256)) events_.push_back(std::move(*event));
        break;
      case action::none:
        break;
    }
    return fileOutcome::hashed;
  }

 private:
  keyDecider& decide_;
  const Judge& judge_;
  std::vector<protocol::Event>& events_;
};

// Several tasks: the walking thread queues files in walk order; a pool hashes
// and judges them; the walking thread decides each file in walk order once
// its hash is known and collects the events in walk order. So the seen set,
// the events and the counters come out as with one task, and a key is judged
// at most once.
//
// The walk counts a queued file as hashed at once; a file that then cannot be
// hashed is moved from scanned to unread when it is decided. That count is
// never below the true one, and whenever it could reach the file limit every
// queued file is decided first, so the walk stops where a one-task scan stops.
class parallelScan {
 public:
  // Files queued ahead of the oldest one not yet collected, per worker: room
  // for a slow judgement without holding up the others, in bounded memory.
  static constexpr size_t kFilesPerWorker = 64;

  parallelScan(keyDecider& decide, const Judge& judge, std::vector<protocol::Event>& events, walkCounts& counts,
               int64_t maxFiles, int workers, std::stop_token stop)
      : decide_(decide),
        judge_(judge),
        events_(events),
        counts_(counts),
        maxFiles_(maxFiles),
        stop_(std::move(stop)),
        window_(static_cast<size_t>(workers) * kFilesPerWorker),
        pool_(static_cast<size_t>(workers)) {}

  ~parallelScan() { finish(); }

  fileOutcome operator()(const std::string& path) {
    std::unique_lock lock(mu_);
    settleUntil(lock, [&] { return files_.size() < window_; });
    auto queued = std::make_unique<file>();
    queued->path = path;
    file* hashing = queued.get();
    files_.push_back(std::move(queued));
    pool_.submit([this, hashing] {
      // After a stop the file is dropped unread.
      std::optional<std::string> sha256;
      if (!stop_.stop_requested()) {
        if (auto hashed = hashFile(hashing->path)) sha256 = std::move(*hashed);
      }
      std::lock_guard done(mu_);
      if (sha256) {
        hashing->sha256 = std::move(*sha256);
        hashing->state = stage::hashed;
      } else {
        hashing->state = stage::unread;
      }
      changed_.notify_all();
    });
    if (counts_.scanned + 1 < maxFiles_) return fileOutcome::hashed;
    // The limit is near: the walk learns this file's true outcome and, with
    // every file before it decided, checks the limit on the exact count.
    hashing->counted = false;
    settleUntil(lock, [&] { return decided_ == files_.size(); });
    return lastUncounted_;
  }

  // Waits until every queued file is judged and its event collected.
  void finish() {
    std::unique_lock lock(mu_);
    settleUntil(lock, [&] { return files_.empty(); });
  }

 private:
  enum class stage { hashing, hashed, unread, judging, done };

  struct file {
    std::string path;  // set before the file is queued, never changed
    stage state = stage::hashing;
    std::string sha256;
    bool counted = true;  // the walk counted it as hashed when it was queued
    std::optional<protocol::Event> event;
  };

  // Decides and collects under the lock until ready() holds.
  template <class Ready>
  void settleUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
      decideHashed();
      collectDone();
      if (ready()) return;
      changed_.wait(lock);
    }
  }

  // Decides the hashed files at the front of the undecided ones, in walk order.
  void decideHashed() {
    while (decided_ < files_.size() && files_[decided_]->state != stage::hashing) {
      file& next = *files_[decided_++];
      const bool hashed = next.state == stage::hashed;
      if (!next.counted) {
        lastUncounted_ = hashed ? fileOutcome::hashed : fileOutcome::unread;
      } else if (!hashed) {
        --counts_.scanned;
        ++counts_.unread;
      }
      if (!hashed) {
        next.state = stage::done;
        continue;
      }
      switch (decide_(next.path, next.sha256)) {
        case action::report:
          next.event = iocMatchEvent(next.path, next.sha256);
          next.state = stage::done;
          break;
        case action::judge:
          next.state = stage::judging;
          pool_.submit([this, judging = &next] {
            std::optional<protocol::Event> event =
                stop_.stop_requested() ? std::nullopt : judge_(judging->path, judging->sha256);
            std::lock_guard done(mu_);
            judging->event = std::move(event);
            judging->state = stage::done;
            changed_.notify_all();
          });
          break;
        case action::none:
          next.state = stage::done;
          break;
      }
    }
  }

  // Moves the events of the finished files at the front to the result.
  void collectDone() {
    while (!files_.empty() && files_.front()->state == stage::done) {
      if (files_.front()->event) events_.push_back(std::move(*files_.front()->event));
      files_.pop_front();
      --decided_;
    }
  }

  keyDecider& decide_;
  const Judge& judge_;
  std::vector<protocol::Event>& events_;
  walkCounts& counts_;
  const int64_t maxFiles_;
  const std::stop_token stop_;
  const size_t window_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<file>> files_;  // queued and not yet collected, in walk order
  size_t decided_ = 0;                       // files_[0, decided_) are decided
  fileOutcome lastUncounted_ = fileOutcome::unread;
  // Last, so that its threads end before anything their jobs touch.
  base::WorkerPool pool_;
};

}  // namespace

ScanResult ScanIOCs(const std::vector<std::string>& roots, const std::vector<std::string>& iocs, SeenSet& seen,
                    const match::Set& exclusions, const Judge& judge, const ScanLimits& limits) {
  ScanResult result;
  keyDecider decide(iocs, seen, static_cast<bool>(judge));
  walkCounts counts;
  if (limits.workers <= 1) {
    serialScan scan(decide, judge, result.events);
    walkRoots(
        roots, exclusions, limits.maxFiles, counts, [&](const std::string& path) { return scan(path); }, limits.stop);
  } else {
    parallelScan scan(decide, judge, result.events, counts, limits.maxFiles, limits.workers, limits.stop);
    walkRoots(
        roots, exclusions, limits.maxFiles, counts, [&](const std::string& path) { return scan(path); }, limits.stop);
    scan.finish();
  }
  result.scanned = counts.scanned;
  result.unread = counts.unread;
  result.excluded = counts.excluded;
  return result;
}

}  // namespace detect
