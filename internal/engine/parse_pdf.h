// PDF documents, judged without building their object graph: names, keywords
// and JavaScript call patterns in the first 16 MiB, and a bounded look inside
// FlateDecode streams.
#pragma once

#include <string_view>

#include "internal/engine/facts_value.h"
#include "internal/engine/scan_context.h"

namespace engine {

class patternRegistry;

// The "pdf" facts group. Raises parseError only for data shorter than 8
// bytes, and deadlineExceeded when the analysis is cancelled.
Fact parsePDF(const scanCtx& ctx, std::string_view bytes);

// Start-up registration of the embedded-name pattern (see builtin_patterns.h).
void registerPdfPatterns(patternRegistry& registry);

}  // namespace engine
