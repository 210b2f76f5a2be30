// A bounded look inside the FlateDecode streams of a PDF: how many decode,
// how large they are together, and the JavaScript signs in their text.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/engine/parse_pdf_scan.h"
#include "internal/engine/scan_context.h"

namespace engine {

struct pdfDecompressed {
  int64_t streamCount = 0;  // streams decoded and kept
  int64_t bytes = 0;        // their total length
  bool javaScript = false;
  bool suspiciousJavaScript = false;  // JavaScript together with an evasion indicator
  pdfIndicatorCounts indicators;
  bool droppedBudgetSpent = false;  // later streams were left undecoded
};

// Decodes at most 64 streams and budget bytes, at most 4 MiB per stream; a
// stream that is damaged or too large is dropped whole. Once the streams
// dropped have inflated 256 MiB, no further stream is decoded. Raises
// deadlineExceeded when cancelled.
pdfDecompressed decompressPDFStreams(const scanCtx& ctx, std::string_view bytes, int64_t budget);

}  // namespace engine
