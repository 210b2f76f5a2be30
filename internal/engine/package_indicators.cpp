/*
 * Turns the JSON text of a package's indicators into compiled patterns, or into one error that
 * joins the problems of all its entries. A document that does not parse, has another schema or
 * holds too many entries is refused at once. Each entry then goes through its id checks, its field
 * checks and the pattern steps, and its messages are gathered in document order. A single message
 * discards the whole list, so a caller never gets part of a package. PackageIndicatorIDs runs the
 * same compilation and keeps only the ids, so both give the same verdict.
 */
#include "internal/engine/package_indicators.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/engine/rules.h"

namespace engine {

namespace {

// The script analyzer's language words.
constexpr std::string_view kScriptLanguages[] = {"powershell", "vbscript", "vba",  "batch", "shell", "python",
                                                 "javascript", "php",      "perl", "ruby",  "hta",   "unknown"};
constexpr std::string_view kSeverities[] = {"low", "medium", "high", "critical"};
// Checked in 64 bits before minCount is narrowed to int, so that the cast cannot change the value.
constexpr int64_t kMaxMinCount = 1000;

// An entry as the JSON gives it, before any check. Absent keys leave the defaults: a missing
// severity fails the check against the known words, while a missing minCount stays 0 and later
// becomes 1.
struct indicatorEntry {
  std::string id;
  std::string severity;
  std::string pattern;
  std::string flags;
  int64_t minCount = 0;
  // No value and an empty list differ: the first means all languages, the second is reported as a
  // problem.
  std::optional<std::vector<std::string>> appliesTo;

  // The keys that may appear. Reading is strict, so a key not listed here refuses the whole
  // document.
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("id", &indicatorEntry::id), field("severity", &indicatorEntry::severity),
                  field("pattern", &indicatorEntry::pattern), field("flags", &indicatorEntry::flags),
                  field("minCount", &indicatorEntry::minCount), field("appliesTo", &indicatorEntry::appliesTo));
  }
};

struct indicatorsDocument {
  // A document without the key keeps 0 and so fails the check for schema 1.
  int64_t schema = 0;
  std::vector<indicatorEntry> indicators;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("schema", &indicatorsDocument::schema), field("indicators", &indicatorsDocument::indicators));
  }
};

template <size_t N>
bool oneOf(const std::string_view (&words)[N], std::string_view word) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// "^[a-z0-9][a-z0-9-]{1,62}$"
bool isIndicatorID(std::string_view id) {
  // One first character and 1 to 62 more make 2 to 63 bytes. The check also guarantees that id[0]
  // exists.
  if (id.size() < 2 || id.size() > 63) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return lowerOrDigit(c) || c == '-'; });
}

// The problems of the fields of an indicator whose id is new, in order; its
// pattern is checked after them.
std::vector<std::string> fieldProblems(const indicatorEntry& entry) {
  std::vector<std::string> problems;
  if (!oneOf(kSeverities, entry.severity)) problems.emplace_back("severity inválida");
  // 0 passes because it is also the value of an absent key.
  if (entry.minCount < 0 || entry.minCount > kMaxMinCount) problems.emplace_back("minCount fuera de 1..1000");
  if (entry.appliesTo) {
    // One message for each unknown word: php, cobol and fortran give two.
    for (const auto& word : *entry.appliesTo)
      if (!oneOf(kScriptLanguages, word)) problems.push_back("appliesTo: lenguaje desconocido " + word);
    if (entry.appliesTo->empty()) problems.emplace_back("appliesTo vacío: se omite o lleva lenguajes");
  }
  return problems;
}

}  // namespace

// The set compares with std::less<>, so contains takes the view without building a string.
bool extraIndicator::applies(std::string_view language) const { return !appliesTo || appliesTo->contains(language); }

base::Result<jsRe> compilePackagePattern(std::string_view pattern, std::string_view flags) {
  if (pattern.empty() || pattern.size() > kMaxPackagePatternBytes)
    return base::Fail("pattern vacío o de más de " + std::to_string(kMaxPackagePatternBytes) + " bytes");
  if (flags.find_first_not_of("gims") != std::string_view::npos) return base::Fail("flags inválidas: solo g, i, m y s");
  // Finds (?=, (?!, (?<= and (?<!, the references \1 to \9 and \k<, none of which RE2 supports. A
  // named group such as (?<n>a) passes, since no = or ! follows its (?<. The expression is built
  // once, on first use.
  static const RE2 kBacktrackingOnly(R"(\(\?<?[=!]|\\[1-9]|\\k<)");
  if (RE2::PartialMatch(re2::StringPiece(pattern.data(), pattern.size()), kBacktrackingOnly))
    return base::Fail("pattern con lookaround o referencias hacia atrás: no es compatible con RE2");
  // The steps stop at the first failure, so their order decides the message: (?<!a)(b+)+ is
  // refused above for its lookbehind and does not get here.
  if (isPotentiallyUnsafeRegex(pattern)) return base::Fail("pattern potencialmente catastrófico");
  auto translated = translateJSRegex(pattern, flags);
  if (!translated) return base::Fail(base::Error::Wrap("pattern no traducible a RE2", translated.error()));
  auto compiled = compileRE2(*translated);
  if (!compiled) return base::Fail(base::Error::Wrap("pattern no compila en RE2", compiled.error()));
  return compiled;
}

base::Result<std::vector<extraIndicator>> compileIndicators(std::optional<std::string_view> document,
                                                            std::span<const std::string_view> builtinIDs) {
  if (!document) return std::vector<extraIndicator>{};
  indicatorsDocument doc;
  // FirstValue limits the reading to the first JSON value, so text behind it does not refuse the
  // document.
  if (auto st = base::json::Unmarshal(base::json::FirstValue(*document), doc, {.strict = true}); !st)
    return base::Fail(base::Error::Wrap("indicators.json inválido", st.error()));
  if (doc.schema != 1) return base::Fail("indicators.json: schema no soportado");
  // Checked before the loop, so that an oversized list costs no pattern compilation.
  if (doc.indicators.size() > kMaxPackageIndicators)
    return base::Fail("indicators.json: " + std::to_string(doc.indicators.size()) + " indicadores, el máximo es " +
                      std::to_string(kMaxPackageIndicators));

  std::vector<std::string> messages;
  std::vector<extraIndicator> compiledList;
  std::unordered_set<std::string> used;
  for (size_t i = 0; i < doc.indicators.size(); ++i) {
    const indicatorEntry& entry = doc.indicators[i];
    auto report = [&](const std::string& problem) {
      messages.push_back("indicador " + std::to_string(i) + " (" + entry.id + "): " + problem);
    };
    // Each of the three id checks skips the rest of the entry, so a bad id hides its other
    // problems.
    if (!isIndicatorID(entry.id)) {
      report("id inválido");
      continue;
    }
    if (std::find(builtinIDs.begin(), builtinIDs.end(), entry.id) != builtinIDs.end()) {
      report("ya existe incrustado en el motor: un paquete solo añade indicadores nuevos");
      continue;
    }
    // The insertion both tests and records the id. It stays taken even if the entry fails further
    // on, so a later entry with the same id is still reported as repeated.
    if (!used.insert(entry.id).second) {
      report("id repetido");
      continue;
    }
    std::vector<std::string> problems = fieldProblems(entry);
    // Compiled even when a field is wrong, so that one run reports both, the field problems first.
    base::Result<jsRe> compiled = compilePackagePattern(entry.pattern, entry.flags);
    if (!compiled) problems.push_back(compiled.error().message());
    for (const auto& p : problems) report(p);
    if (!problems.empty()) continue;

    // 0 and 1 both become 1. Values below 0 or above 1000 have been reported and skipped by now.
    int minCount = entry.minCount < 2 ? 1 : static_cast<int>(entry.minCount);
    extraIndicator indicator{entry.id, entry.severity, std::move(*compiled), minCount, std::nullopt};
    // Going from the list to a set drops repeated languages.
    if (entry.appliesTo) indicator.appliesTo.emplace(entry.appliesTo->begin(), entry.appliesTo->end());
    compiledList.push_back(std::move(indicator));
  }
  if (!messages.empty()) {
    std::string joined = "indicators.json: ";
    for (size_t i = 0; i < messages.size(); ++i) joined += (i > 0 ? "; " : "") + messages[i];
    return base::Fail(joined);
  }
  return compiledList;
}

base::Result<std::vector<std::string>> PackageIndicatorIDs(std::optional<std::string_view> document,
                                                           std::span<const std::string_view> builtinIDs) {
  auto compiled = compileIndicators(document, builtinIDs);
  if (!compiled) return base::Fail(compiled.error());
  std::vector<std::string> ids;
  for (const auto& indicator : *compiled) ids.push_back(indicator.id);
  return ids;
}

}  // namespace engine
