#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/engine/pipeline.h"

namespace engine {
namespace {

constexpr auto kGraceAfterCancel = std::chrono::milliseconds(250);
// Keeps now() + timeout far from overflow.
constexpr auto kLongestWait = std::chrono::hours(24 * 365);

// The one-slot queue between a worker and its caller: the worker never
// waits on it, the caller waits with a time limit.
class resultSlot {
 public:
  void put(Result r) {
    std::lock_guard lock(mu_);
    value_ = std::move(r);
    ready_.notify_all();
  }
  std::optional<Result> waitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!ready_.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(value_);
  }
  bool filled() {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<Result> value_;
};

// Late workers are never detached: they are kept here and joined once they
// have posted their (dropped) result, or at process exit.
class lateWorkers {
 public:
  void adopt(std::jthread worker, std::shared_ptr<resultSlot> slot) {
    std::lock_guard lock(mu_);
    std::erase_if(workers_, [](late& w) { return w.slot->filled(); });  // joins them
    workers_.push_back({std::move(slot), std::move(worker)});
  }

 private:
  struct late {
    std::shared_ptr<resultSlot> slot;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<late> workers_;
};

lateWorkers& reaper() {
  static lateWorkers workers;
  return workers;
}

}  // namespace

Result analyzeBounded(const Engine& engine, std::shared_ptr<const ByteSource> source, int64_t size,
                      std::string name, recheckFn recheck, Limits limits) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<resultSlot>();
  const std::chrono::nanoseconds timeout = std::min<std::chrono::nanoseconds>(limits.Timeout, kLongestWait);
  // Everything the worker reads is its own copy or shared with it.
  std::jthread worker([engine, source = std::move(source), size, name = std::move(name),
                       recheck = std::move(recheck), limits, cancel, slot] {
    Result r;
    try {
      r = analyze(engine, cancel, *source, size, name, recheck, limits);
    } catch (...) {
      r = failureResult(std::string(notes::kWorkerFault));
    }
    slot->put(std::move(r));
  });

  if (std::optional<Result> r = slot->waitFor(timeout)) return std::move(*r);
  cancel->store(true);
  if (std::optional<Result> r = slot->waitFor(kGraceAfterCancel)) return std::move(*r);
  reaper().adopt(std::move(worker), slot);
  return failureResult(std::string(notes::kTimedOut));
}

}  // namespace engine
