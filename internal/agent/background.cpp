#include "internal/agent/background.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace agent {
namespace {

class backgroundTasks {
 public:
  // What contexts use at their end is made now, so that it is torn down
  // only after this owner.
  backgroundTasks() {
    (void)base::ContextCanceled();
    (void)base::ContextDeadlineExceeded();
    (void)base::SystemClock();
  }
  // Joins only work that StopBackground did not: by now the objects such
  // work uses may be gone.
  ~backgroundTasks() { stop(); }

  void stop() {
    root_.Cancel();
    std::list<task> running;
    {
      std::lock_guard lock(mu_);
      running.swap(tasks_);
    }
    for (task& each : running) each.thread.join();
  }

  void start(std::function<void(const base::Context&)> work) {
    std::lock_guard lock(mu_);
    std::erase_if(tasks_, [](task& each) {
      if (!each.finished->load()) return false;
      each.thread.join();
      return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), root = root_, finished] {
      work(root);
      finished->store(true);
    });
    tasks_.push_back({std::move(thread), std::move(finished)});
  }

  const base::Context& context() const { return root_; }

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  base::Context root_;
  std::mutex mu_;
  std::list<task> tasks_;
};

// At namespace scope, so that it is made before main. It outlives only what
// was made before it: function-local objects that work makes or uses later
// (the compiled patterns of a parser) are destroyed first, so work must be
// stopped before main returns (StopBackground).
backgroundTasks tasks;

}  // namespace

void startBackground(std::function<void(const base::Context& process)> work) { tasks.start(std::move(work)); }

const base::Context& backgroundContext() { return tasks.context(); }

void StopBackground() { tasks.stop(); }

}  // namespace agent
