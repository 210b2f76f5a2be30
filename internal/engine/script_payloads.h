// Encoded payloads inside scripts: base64 runs that decode to readable text,
// and byte escapes ("[char]0x41", "\x41") that spell one out. Each payload is
// judged with the built-in script indicators and the network extraction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"
#include "internal/engine/scan_context.h"
#include "internal/engine/text_scan.h"

namespace engine {

class patternRegistry;

struct payload {
  std::string kind;  // "base64" or "charcodes"
  std::string text;  // decoded, cut to 16,384 UTF-16 units
  int64_t encodedLength = 0;
  int64_t decodedBytes = 0;
  double printable = 0;              // share of printable ASCII, 3 decimals
  std::vector<std::string> urls;     // first 10
  std::vector<std::string> domains;  // first 10
};

// Called with each base64 run in text order; returns whether the scan goes on.
using base64Visitor = std::function<bool(std::string_view run)>;

// Base64 runs: at least 40 letters, digits, "+" or "/" (not letters alone),
// with up to two "=" after them, whose length is a multiple of 4 or that end
// in "=".
void scanBase64(std::string_view text, const base64Visitor& visit);
// The first ten runs, each cut to 120 bytes.
std::vector<std::string> base64Blobs(std::string_view text);
// Standard-alphabet decoding that never fails: it stops at the first "=",
// reads any other character outside the alphabet as "/" and drops leftover bits.
std::string base64Decode(std::string_view text);
// Up to maxPayloads runs that decode to at most maxBytes bytes of mostly
// printable text (16 UTF-16 units at least), in text order.
std::vector<payload> decodeBase64Payloads(std::string_view text, size_t maxPayloads, size_t maxBytes);
// base64Blobs and decodeBase64Payloads of one text, from one scan of it.
struct base64Findings {
  std::vector<std::string> blobs;
  std::vector<payload> payloads;
};
base64Findings findBase64(std::string_view text, size_t maxPayloads, size_t maxBytes);
// The text spelt by the script's byte escapes, or empty when there are fewer
// than 8 or they do not read as mostly printable text.
std::string decodeCharCodes(const scan& sc);
// A "charcodes" payload of decodeCharCodes's text.
payload charCodePayload(std::string text);

// What the payloads add to the script facts.
struct payloadFacts {
  FactList encodedPayloads;
  std::vector<std::string> indicatorIds;  // in order of first appearance
  int64_t urlCount = 0;
  int64_t domainCount = 0;
};

// Judges each payload in order. Raises deadlineExceeded when the analysis is
// cancelled.
payloadFacts judgePayloads(const scanCtx& ctx, const std::vector<payload>& payloads);

// Start-up registration of the byte-escape pattern (see builtin_patterns.h).
void registerScriptPayloadPatterns(patternRegistry& registry);

}  // namespace engine
