// Format detection: what a byte buffer is, judged from its leading bytes and,
// for scripts, its name.
#pragma once

#include <string>
#include <string_view>

namespace engine {

class patternRegistry;

struct formatInfo {
  std::string type;        // "pe", "macho", "elf", "zip", "ooxml", "ole", "gzip", "tar", "pdf", "script", "text", "unknown"
  std::string confidence;  // "high", "medium" or "low"
  std::string reason;      // the evidence, in Spanish
  std::string magic;       // the first 8 bytes in lower-case hexadecimal
  std::string hint;        // container hint: "mz", "fat", "java-class", "zip", "cfb", "gzip", "tar" or an unsupported container
  std::string extension;   // extensionOf the path
  std::string mime;
  friend bool operator==(const formatInfo&, const formatInfo&) = default;
};

// The signature of OLE compound files.
inline constexpr std::string_view kOLESignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// Never fails: bytes nothing recognises are "unknown" or "text".
formatInfo detectFormat(std::string_view bytes, std::string_view path);

bool looksLikeFatMachO(std::string_view bytes);
bool looksLikeScript(std::string_view bytes, std::string_view path);
bool isMultibyteText(std::string_view bytes);
double utf8TextRatio(std::string_view bytes);
double wideTextRatio(std::string_view bytes);
double overstrikeRatio(std::string_view bytes);

// Start-up registration of the script sniffers (see builtin_patterns.h).
void registerFormatPatterns(patternRegistry& registry);

}  // namespace engine
