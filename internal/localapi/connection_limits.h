// The bounds on connections served at once, in all and per user id.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>

namespace localapi {

// Thread-safe counters; every successful tryAcquire is matched by release.
class connectionLimits {
 public:
  connectionLimits(size_t maxTotal, size_t maxPerUser) : maxTotal_(maxTotal), maxPerUser_(maxPerUser) {}

  // Counts one more connection of uid unless either bound is reached.
  bool tryAcquire(uid_t uid);
  void release(uid_t uid);

 private:
  const size_t maxTotal_;
  const size_t maxPerUser_;
  std::mutex mu_;
  size_t total_ = 0;
  std::map<uid_t, size_t> perUser_;  // only users with connections
};

}  // namespace localapi
