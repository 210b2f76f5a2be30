// Compound files (legacy Office documents, Windows Installer packages): the
// directory structure, the document kind, VBA macro storage and embedded OLE
// objects. Only structure is read, never the content of a stream.
#pragma once

#include <string_view>

#include "internal/engine/facts_value.h"
#include "internal/engine/scan_context.h"

namespace engine {

class patternRegistry;

// The "ole" facts group. Raises parseError for a missing signature, an
// unsupported sector shift or a header read outside the data, and
// deadlineExceeded when the analysis is cancelled.
Fact parseOle(const scanCtx& ctx, std::string_view bytes);

// Start-up registration of the stream-name patterns (see builtin_patterns.h).
void registerOlePatterns(patternRegistry& registry);

}  // namespace engine
