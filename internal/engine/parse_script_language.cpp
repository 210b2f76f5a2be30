#include "internal/engine/parse_script_language.h"

#include <algorithm>
#include <array>
#include <string>

#include "internal/engine/builtin_patterns.h"
#include "internal/engine/path_facts.h"
#include "internal/engine/pattern_registry.h"

namespace engine {
namespace {

struct languageRow {
  std::string_view language;
  std::array<std::string_view, 3> extensions;  // unused slots are empty
  std::string_view flags;
  std::string_view pattern;
};

// The order of the content tests; the extensions are exactly those of the
// extension table, so both functions agree on any other extension.
constexpr std::array<languageRow, 11> kLanguages = {{
    {"powershell", {"ps1", "psm1"}, "i", R"re(\$PSVersionTable|Write-Host|Invoke-|\bparam\s*\()re"},
    {"vbscript", {"vbs", "vbe"}, "i", R"re(\b(?:WScript|CreateObject|Option\s+Explicit|Dim\s+\w+)\b)re"},
    {"vba", {"vba", "bas"}, "i", R"re(\b(?:Attribute\s+VB_Name|Sub\s+\w+\s*\(|End\s+Sub)\b)re"},
    {"batch", {"bat", "cmd"}, "im", R"re(^\s*@echo\s+off\b)re"},
    {"shell", {"sh", "bash", "zsh"}, "m", R"re(^\s*#!\s*\/.*\b(?:ba|z|k|fi)?sh\b)re"},
    {"python", {"py"}, "m", R"re(^\s*(?:import\s+\w+|from\s+\w+\s+import|def\s+\w+\s*\())re"},
    // "=>" between two word boundaries only matches with word characters on
    // both sides ("a=>b"), so spaced arrow functions do not count.
    {"javascript", {"js", "jse"}, "", R"re(\b(?:function\s+\w+|require\s*\(|module\.exports|=>)\b)re"},
    {"php", {"php"}, "i", R"re(<\?php)re"},
    {"perl", {"pl"}, "m", R"re(^\s*use\s+strict\b)re"},
    {"ruby", {"rb"}, "m", R"re(^\s*(?:require|def\s+\w+))re"},
    {"hta", {"hta"}, "i", R"re(<hta:)re"},
}};

constexpr std::string_view kUnknown = "unknown";

std::array<const jsRe*, kLanguages.size()>& registered() {
  static std::array<const jsRe*, kLanguages.size()> compiled{};
  return compiled;
}

bool hasExtension(const languageRow& row, std::string_view ext) {
  return !ext.empty() && std::find(row.extensions.begin(), row.extensions.end(), ext) != row.extensions.end();
}

}  // namespace

void registerLanguagePatterns(patternRegistry& registry) {
  for (size_t i = 0; i < kLanguages.size(); ++i)
    registered()[i] = &registry.mustRe(kLanguages[i].pattern, kLanguages[i].flags);
}

scriptLanguage detectLanguage(const scan& sc, std::string_view path) {
  initBuiltinPatterns();
  const std::string ext = extensionOf(path);
  std::string_view model = kUnknown;
  for (size_t i = 0; i < kLanguages.size(); ++i)
    if (hasExtension(kLanguages[i], ext) || sc.match(*registered()[i])) {
      model = kLanguages[i].language;
      break;
    }
  for (const languageRow& row : kLanguages)
    if (hasExtension(row, ext)) return {row.language, model};
  // No extension stopped the content tests: the first that holds is both words.
  return {model, model};
}

}  // namespace engine
