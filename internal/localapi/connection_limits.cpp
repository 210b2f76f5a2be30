/*
 * Admits or refuses a connection under one lock, checking the total, the administrators' reserve
 * and the user's own bound before any counter changes, so a refusal leaves nothing to release.
 */
#include "internal/localapi/connection_limits.h"

namespace localapi {

bool connectionLimits::tryAcquire(uid_t uid, bool admin) {
  std::lock_guard lock(mu_);
  if (total_ >= maxTotal_) return false;
  // With maxTotal 10 and adminReserve 2, the ninth ordinary connection is refused.
  if (!admin && ordinary_ >= maxTotal_ - adminReserve_) return false;
  auto it = perUser_.find(uid);
  if (it != perUser_.end() && it->second >= maxPerUser_) return false;
  if (it == perUser_.end()) {
    // A new user has no count to compare, so a bound of zero is tested here.
    if (maxPerUser_ == 0) return false;
    perUser_.emplace(uid, 1);
  } else {
    ++it->second;
  }
  ++total_;
  if (!admin) ++ordinary_;
  return true;
}

void connectionLimits::release(uid_t uid, bool admin) {
  std::lock_guard lock(mu_);
  auto it = perUser_.find(uid);
  if (it == perUser_.end()) return;
  if (--it->second == 0) perUser_.erase(it);
  --total_;
  if (!admin) --ordinary_;
}

}  // namespace localapi
