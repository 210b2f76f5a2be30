// Internal steps of the matcher, exposed for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/clamav/db.h"
#include "internal/clamav/search.h"
#include "internal/clamav/target.h"

namespace clamav {

// Lower-cases ASCII capitals, collapses whitespace runs to one space, drops NUL bytes.
std::string normalize(std::string_view buffer);
// Each byte as one UTF-8 character (0x80-0xFF become two bytes).
std::string latin1(std::string_view bytes);
bool accepts(const targetBlock& block, const fileInfo& info);
int64_t runPCRE(const DB& db, scanState& state, size_t record);
std::optional<Detection> scanBodies(const DB& db, std::string_view buffer, const fileInfo& info, bool normal,
                                    scanState::clock::time_point deadline);

}  // namespace clamav
