// Per-analysis state shared by every parser of one analysis and its archive members.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

class blockCounts;
class inflater;
struct extraIndicator;

// Raised by scanCtx::check once the analysis' deadline has passed.
struct deadlineExceeded {};

struct scanCtx {
  // The engine's package indicators, which the script parser runs beside its own.
  std::shared_ptr<const std::vector<extraIndicator>> extra;
  // Set by the task that waits for the analysis when its time is up.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // The byte counts of the analysed input, counted as it was read; null when
  // it was not. Byte statistics of any bytes may ask them (blockCounts).
  const blockCounts* counts = nullptr;
  int64_t maxSection = 0;
  int64_t maxString = 0;
  // The analysis' reusable raw-deflate decompressor (inflaterFrom), made on
  // first use; mutable because it is a cache that parsers reading a const
  // context still reset for each stream.
  mutable std::shared_ptr<inflater> flate;

  // Parsers call this inside their loops.
  void check() const {
    if (cancel && cancel->load(std::memory_order_relaxed)) throw deadlineExceeded{};
  }
};

}  // namespace engine
