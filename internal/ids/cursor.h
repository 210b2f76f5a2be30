// The resumable read position of the IDS log evidence, kept in the agent's
// state file. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.h"

namespace ids {

struct Cursor {
  uint64_t Windows = 0;      // Security log record number the next read starts from
  bool Initialized = false;  // a starting record number was taken on Windows
  std::string Journal;       // systemd journal cursor of the last entry read

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("windows", &Cursor::Windows), field("initialized", &Cursor::Initialized),
                  field("journal", &Cursor::Journal, kOmitEmpty));
  }
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

}  // namespace ids
