#include "internal/engine/redact.h"

#include <re2/re2.h>

#include <vector>

#include "internal/base/unicode.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/text.h"
#include "internal/engine/truncate_units.h"

namespace engine {
namespace {

struct redactPatterns {
  std::vector<const jsRe*> userFolders;
  const jsRe* credentials = nullptr;
  const jsRe* controls = nullptr;
  const jsRe* whiteSpace = nullptr;
};

redactPatterns& registered() {
  static redactPatterns p;
  return p;
}

const redactPatterns& patterns() {
  initBuiltinPatterns();
  return registered();
}

}  // namespace

void registerRedactPatterns(patternRegistry& registry) {
  redactPatterns& p = registered();
  for (std::string_view folder : {R"re(\/Users\/[^/\s"'<>]+)re", R"re(\/home\/[^/\s"'<>]+)re",
                                  R"re([A-Za-z]:\\Users\\[^\\\s"'<>]+)re"})
    p.userFolders.push_back(&registry.mustRe(folder, ""));
  p.credentials = &registry.mustRe(R"re((:\/\/)[^/\s:@]+(?::[^/\s@]*)?@)re", "");
  p.controls = &registry.mustRe(R"re([\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f])re", "");
  p.whiteSpace = &registry.mustRe(R"re(\s+)re", "");
}

std::string redactText(std::string_view text, size_t n) {
  const redactPatterns& p = patterns();
  std::string s(text);
  for (const jsRe* folder : p.userFolders) RE2::GlobalReplace(&s, folder->re(), "~");
  RE2::GlobalReplace(&s, p.credentials->re(), R"(\1[redacted]@)");
  RE2::GlobalReplace(&s, p.controls->re(), " ");
  RE2::GlobalReplace(&s, p.whiteSpace->re(), " ");
  std::string_view trimmed = trimJSSpace(s);
  if (base::UTF16Length(trimmed) <= n) return std::string(trimmed);
  std::string cut(truncateUnits(trimmed, n > 0 ? n - 1 : 0));
  return cut + "…";
}

}  // namespace engine
