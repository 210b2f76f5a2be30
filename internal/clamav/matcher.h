// Internal steps of the matcher, exposed for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/clamav/db.h"
#include "internal/clamav/search.h"
#include "internal/clamav/source.h"
#include "internal/clamav/target.h"

namespace clamav {

// Lower-cases ASCII capitals, collapses whitespace runs to one space, drops NUL bytes.
std::string normalize(std::string_view buffer);
bool accepts(const targetBlock& block, const fileInfo& info);
int64_t runPCRE(const DB& db, scanState& state, size_t record);
// The body stage: a detection, none, or ErrTimeUp or ErrTooManyHits when it
// was cut short before it found one.
base::Result<std::optional<Detection>> scanBodies(const DB& db, std::string_view buffer, const fileInfo& info,
                                                  bool normal, scanState::clock::time_point deadline);
// The body stage over a source read window bytes at a time.
base::Result<std::optional<Detection>> scanBodies(const DB& db, byteSource& buffer, const fileInfo& info,
                                                  bool normal, scanState::clock::time_point deadline, size_t window);
// Every pass of the matcher over a source read window bytes at a time; the
// result does not depend on the window size. It holds about two windows (plus
// the longest anchored segment) at once; only a PCRE sub-signature that runs
// holds more: its text, from where it may start to the end of the buffer,
// since a regular expression match cannot be split across windows.
base::Result<std::optional<Detection>> scanSource(const DB& db, byteSource& buffer, size_t window);
// ScanFile with a given window: files up to window bytes are read whole.
base::Result<std::optional<Detection>> scanFile(const DB& db, const std::string& path, size_t window);

}  // namespace clamav
