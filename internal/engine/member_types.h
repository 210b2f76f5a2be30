// The member formats of the archive walk: which it analyses, which it walks
// into, and the hints of containers it cannot open. Stateless; any thread.
#pragma once

#include <string_view>

#include "internal/engine/format.h"

namespace engine {

bool analysedMemberType(std::string_view type);
bool containerMemberType(std::string_view type);
bool unreadableMemberHint(std::string_view hint);

// Whether the walk reads a member of this format whole, its budgets allowing.
inline bool memberReadWhole(const formatInfo& format) {
  return !unreadableMemberHint(format.hint) && analysedMemberType(format.type);
}

}  // namespace engine
