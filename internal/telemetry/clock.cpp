#include "internal/telemetry/clock.h"

#include <utility>

namespace telemetry {
namespace {

std::function<base::Time()>& clockOverride() {
  static std::function<base::Time()> clock;
  return clock;
}

}  // namespace

base::Time now() {
  const auto& clock = clockOverride();
  return (clock ? clock() : base::Time::Now()).UTC();
}

void setNowForTesting(std::function<base::Time()> clock) { clockOverride() = std::move(clock); }

}  // namespace telemetry
