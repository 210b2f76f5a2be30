// Waiting in tests for something another task makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace base::testing {

// Polls check every 10 ms until it holds or limit has passed; returns its
// last answer. check runs on the calling thread.
inline bool Eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return check();
}

}  // namespace base::testing
