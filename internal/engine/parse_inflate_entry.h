// Bounded reads of a ZIP entry's content: a head for judging it, or the whole
// content up to a limit. An entry that cannot be reached or decoded gives
// nothing; only the analysis deadline is raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/engine/parse_zip_entry.h"
#include "internal/engine/scan_context.h"

namespace engine {

// At most the first n bytes of the entry's content.
std::optional<std::string> readEntryHead(const scanCtx& ctx, std::string_view archive, const zipEntry& entry, size_t n);
// The same bytes, telling whether they are the whole of a deflated entry.
std::optional<entryHead> readEntryStart(const scanCtx& ctx, std::string_view archive, const zipEntry& entry, size_t n);

// The entry's content when it fits in limit bytes (a stored entry gives its
// first limit bytes).
std::optional<std::string> readEntryBuffer(const scanCtx& ctx, std::string_view archive, const zipEntry& entry,
                                           int64_t limit);

}  // namespace engine
