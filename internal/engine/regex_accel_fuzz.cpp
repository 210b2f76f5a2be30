// libFuzzer target: the first line is a pattern, the rest a text; a pattern
// RE2 accepts must still be accepted once rewritten and find the same first match.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/engine/regex_accel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string pattern = input.substr(0, nl);
  const std::string text = nl == std::string::npos ? "" : input.substr(nl + 1);
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 before(pattern, options);
  if (!before.ok()) return 0;
  const RE2 after(engine::withLeadingRepeatUnrolled(pattern), options);
  if (!after.ok()) std::abort();
  re2::StringPiece a, b;
  const bool hitBefore = before.Match(text, 0, text.size(), RE2::UNANCHORED, &a, 1);
  const bool hitAfter = after.Match(text, 0, text.size(), RE2::UNANCHORED, &b, 1);
  if (hitBefore != hitAfter || (hitBefore && (a.data() != b.data() || a.size() != b.size()))) std::abort();
  return 0;
}
