// The bounds on connections served at once: in all, per user id, and the
// room kept for administrators.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>

namespace localapi {

// Thread-safe counters; every successful tryAcquire is matched by release
// with the same user id and admin flag.
//
// Ordinary users share maxTotal - adminReserve slots, so however many of
// them hold connections, administrators still find adminReserve free slots;
// administrators may take any slot. Every user id holds at most maxPerUser.
class connectionLimits {
 public:
  connectionLimits(size_t maxTotal, size_t maxPerUser, size_t adminReserve = 0)
      : maxTotal_(maxTotal), maxPerUser_(maxPerUser), adminReserve_(adminReserve < maxTotal ? adminReserve : maxTotal) {}

  // Counts one more connection of uid unless a bound is reached.
  bool tryAcquire(uid_t uid, bool admin = false);
  void release(uid_t uid, bool admin = false);

 private:
  const size_t maxTotal_;
  const size_t maxPerUser_;
  const size_t adminReserve_;
  std::mutex mu_;
  size_t total_ = 0;
  size_t ordinary_ = 0;              // connections of users who are not administrators
  std::map<uid_t, size_t> perUser_;  // only users with connections
};

}  // namespace localapi
