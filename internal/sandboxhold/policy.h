// Settings of the download hold, converted from the policy document's engine
// section and clamped to safe ranges.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/slice.h"

namespace sandboxhold {

struct Policy {
  std::string Mode;  // "block" or "report" turn the hold on
  int64_t TimeoutSeconds = 0;
  std::string TimeoutAction;  // "allow" or "block"
  int64_t MaxBytes = 0;
  int64_t MaxPerHour = 0;
  base::Slice<std::string> TrustedPublishers;

  // The same settings with every value outside its range replaced by its default.
  Policy Defaults() const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

}  // namespace sandboxhold
