// The pause-and-run loop: the agent's work runs under a context of its own
// until an operation asks for a pause; the work is then stopped, the
// operation runs alone, and the work starts afresh from the state folder.
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/channel.h"
#include "internal/base/log.h"
#include "internal/localapi/service.h"

namespace localapi {

namespace {

struct pauseRequest {
  Operation work;
  std::promise<base::Status> done;
};

// An unbuffered hand-off of pause requests: an offer waits until the loop
// takes it or the offering caller gives up, and a request given up is never
// run. ready tells the loop's select that an offer is waiting.
class pauseQueue {
 public:
  base::Channel<bool> ready{1};

  // Blocks until the loop took the request (true) or context ended (false).
  bool offer(const base::Context& context, const std::shared_ptr<pauseRequest>& request) {
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, context.StopToken(), [&] { return !offered_; })) return false;
    offered_ = request;
    ready.TrySend(true);
    if (changed_.wait(lock, context.StopToken(), [&] { return offered_ != request; })) return true;
    offered_.reset();  // withdrawn before the loop took it
    changed_.notify_all();
    return false;
  }

  // The waiting request, taken; none when it was withdrawn.
  std::shared_ptr<pauseRequest> take() {
    std::lock_guard lock(mu_);
    auto request = std::move(offered_);
    offered_.reset();
    changed_.notify_all();
    return request;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::shared_ptr<pauseRequest> offered_;
};

}  // namespace

base::Status RunWithLocal(const base::Context& root, LocalService& service, const Operation& work) {
  auto queue = std::make_shared<pauseQueue>();
  service.Pause = [queue](const base::Context& context, const Operation& operation) -> base::Status {
    auto request = std::make_shared<pauseRequest>(pauseRequest{.work = operation});
    std::future<base::Status> done = request->done.get_future();
    if (!queue->offer(context, request)) return base::Fail(context.Err().error());
    return done.get();
  };

  // The socket lives as long as the loop; when the loop ends early, so does it.
  const base::Context serving = base::WithCancel(root);
  std::jthread socket;
  if (!service.Address.empty()) {
    socket = std::jthread([&service, serving] {
      auto handler = [&service](const base::Context& c, const Peer& peer, const Request& request) {
        return service.Handle(c, peer, request);
      };
      if (auto served = Listen(serving, service.Address, handler, service.Socket); !served) {
        base::Logf("canal local con la app apagado: {}", served.error().message());
      }
    });
  }
  struct stopSocket {
    const base::Context& serving;
    ~stopSocket() { serving.Cancel(); }
  } stopper{serving};

  for (;;) {
    const base::Context workContext = base::WithCancel(root);
    base::Status result;
    base::Channel<bool> ended(1);
    std::jthread worker([&work, &result, workContext, ended] {
      result = work(workContext);
      ended.TrySend(true);
    });

    bool finished = false;
    std::shared_ptr<pauseRequest> request;
    while (!finished && !request) {
      base::Select()
          .OnRecv(ended, [&](std::optional<bool>) { finished = true; })
          .OnRecv(queue->ready, [&](std::optional<bool>) { request = queue->take(); })
          .Wait();
    }
    workContext.Cancel();
    worker.join();
    if (finished) return result;

    // The work's own end, if it came meanwhile, is dropped with it.
    request->done.set_value(request->work(root));
    if (root.Done()) return {};
  }
}

}  // namespace localapi
