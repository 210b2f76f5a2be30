// Background workers that compute verdicts ahead of time for queued paths,
// so that a later question about the same unchanged file finds its verdict
// in the Decider's cache.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/prefilter/decider.h"

namespace prefilter {

// Paths waiting to be warmed at most.
inline constexpr size_t kWarmQueue = 512;

// The policy in force; called by the workers from several tasks at once.
using PolicyFunc = std::function<Policy()>;

class Warmer {
 public:
  // Workers stop when the context ends or the Warmer goes away.
  Warmer(const base::Context& context, std::shared_ptr<Decider> decider, int workers, PolicyFunc policy);
  ~Warmer();
  Warmer(const Warmer&) = delete;
  Warmer& operator=(const Warmer&) = delete;

  // Queues a path that is not queued yet; never blocks. True when it was queued.
  bool Add(const std::string& path);

 private:
  void work();

  base::Context context_;
  const std::shared_ptr<Decider> decider_;
  const PolicyFunc policy_;
  base::Channel<std::string> queue_{kWarmQueue};
  std::mutex mu_;
  std::set<std::string> queued_;
  std::vector<std::jthread> workers_;
};

// Whether a path is worth warming: a regular file of at most 64 MiB, not
// being written, with a program, script, archive or document extension, or
// starting with "MZ".
bool Worth(const std::string& path);

}  // namespace prefilter
