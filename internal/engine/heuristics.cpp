/*
 * Condenses what the parsers, the path check, the string families and the extracted domains found
 * into one flat object of flags and counts. buildHeuristics reads the groups through small helpers
 * that accept null, so a file without a given group yields false or zero there. The only shared
 * state is a pointer to the domain pattern, which registration must set before the first lookup.
 */
#include "internal/engine/heuristics.h"

#include <algorithm>

#include "internal/engine/builtin_patterns.h"
#include "internal/engine/pattern_registry.h"

namespace engine {
namespace {

// All three limits are inclusive: a score of 0.6, an entropy of 7.2 or 20 URLs is already enough.
constexpr double kPackedObfuscation = 0.6;
constexpr double kHighTextEntropy = 7.2;
constexpr size_t kManyUrls = 20;

// Returns the pointer by reference so that registration can assign through it. It is null until
// then, and the pattern itself belongs to the registry, which must outlive its use here.
const jsRe*& registeredSuspiciousTld() {
  static const jsRe* re = nullptr;
  return re;
}

const jsRe& suspiciousTld() {
  // Must come before the dereference, which relies on this call having registered the pattern.
  initBuiltinPatterns();
  return *registeredSuspiciousTld();
}

bool hasId(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

size_t listSize(const Fact* value) { return value && value->isList() ? value->asList().size() : 0; }

}  // namespace

void registerHeuristicsPatterns(patternRegistry& registry) {
  // The dot and the end anchor limit the match to the last label, in any case: "a.TOP" matches,
  // "top.com" and "desktop" do not.
  registeredSuspiciousTld() =
      &registry.mustRe(R"re(\.(?:zip|mov|top|xyz|tk|ml|ga|cf|gq|work|click|link|support)$)re", "i");
}

// Lists and objects are true even when empty, so use listSize to ask whether a list holds
// anything. NaN also counts as true, since it differs from 0.
bool factTruth(const Fact* v) {
  if (!v || v->isNull()) return false;
  if (v->isBool()) return v->asBool();
  if (v->isNumber()) return v->asNumber() != 0;
  if (v->isString()) return !v->asString().empty();
  return true;
}

// Integers only: a count stored as the double 2.0 reads as 0, not 2. Use factNumber where either
// kind may occur.
int64_t factInteger(const Fact* v) { return v && v->isInt() ? v->asInt() : 0; }

double factNumber(const Fact* v) { return v && v->isNumber() ? v->asNumber() : 0; }

// Passes null on, so lookups can be chained into the helpers above without a check. The result
// points into the group and lives no longer than it.
const Fact* member(const Fact* group, std::string_view key) { return group ? group->get(key) : nullptr; }

Fact buildHeuristics(const Fact& parsers, const Fact& pathGroup, const Fact& embeddedGroup,
                     const std::vector<std::string>& familyIds, std::string_view type,
                     const std::vector<std::string>& urls, const std::vector<std::string>& domains) {
  auto group = [&](std::string_view key) -> const Fact* {
    const Fact* g = parsers.get(key);
    // A value that is not an object counts as an absent group, which also keeps it out of the
    // parseIncomplete test.
    return g && g->isObject() ? g : nullptr;
  };
  const Fact *pe = group("pe"), *macho = group("macho"), *elf = group("elf"), *zip = group("zip"),
             *pdf = group("pdf"), *ole = group("ole"), *script = group("script"), *gzip = group("gzip"),
             *tar = group("tar");

  const Fact* pePacker = member(pe, "packer");
  bool packed = factTruth(member(macho, "encrypted")) || factTruth(member(elf, "upx")) ||
                factNumber(member(script, "obfuscationScore")) >= kPackedObfuscation ||
                (pePacker && pePacker->isObject() && factTruth(pePacker->get("suspected")));
  // Scripts that run by themselves count as macros too, beside ZIP and OLE documents.
  bool macro = factInteger(member(zip, "macroCount")) >= 1 || factTruth(member(ole, "macroStorage")) ||
               factTruth(member(script, "autoexec"));
  const Fact* external = member(zip, "externalRelationships");
  bool executableContent = factTruth(member(zip, "hasExecutableContent")) ||
                           listSize(member(zip, "embeddedExecutables")) > 0 ||
                           factTruth(member(pdf, "embeddedExecutable")) || factInteger(embeddedGroup.get("pe")) > 0;
  // A plain sum over sections and segments: an ELF file with one writable and executable section
  // inside one such segment gives 2.
  int64_t rwx = factInteger(member(pe, "rwxSectionCount")) + factInteger(member(macho, "rwxSegmentCount")) +
                factInteger(member(elf, "rwxSectionCount")) + factInteger(member(elf, "rwxSegmentCount"));
  bool signedAny = factTruth(member(pe, "signed")) || factTruth(member(macho, "signed")) ||
                   factTruth(member(pdf, "signed"));
  int64_t elfType = factInteger(member(elf, "type"));
  // ELF type 2 is a fixed-address program and 3 a shared object. Position-independent programs
  // also have type 3, so libraries count as executable here.
  bool executable = factTruth(member(pe, "isExe")) || factTruth(member(macho, "isExecutable")) ||
                    (elf && (elfType == 2 || elfType == 3));
  // Missing sections read as 0 and so never win the maximum.
  double textEntropy = std::max({factNumber(member(pe, "textSectionEntropy")),
                                 factNumber(member(macho, "textSectionEntropy")),
                                 factNumber(member(elf, "textSectionEntropy"))});
  const jsRe& tld = suspiciousTld();
  bool suspiciousDomain = std::any_of(domains.begin(), domains.end(), [&](const std::string& d) { return tld.test(d); });
  // The pdf and script groups judge their own structure differently and never count.
  const Fact* structural[] = {pe, macho, elf, zip, ole, gzip, tar};
  // A group that is present but lacks a true "ok" makes the result incomplete; an absent group
  // does not.
  bool incomplete = std::any_of(std::begin(structural), std::end(structural),
                                [](const Fact* g) { return g && !factTruth(g->get("ok")); });

  FactObject h;
  h.emplace_back("packed", packed);
  h.emplace_back("macro", macro);
  h.emplace_back("externalRelationshipCount", static_cast<int64_t>(listSize(external)));
  // Always a list, empty when there is none, so it agrees with the count above.
  h.emplace_back("externalRelationships", external && external->isList() ? *external : Fact::list());
  h.emplace_back("executableContent", executableContent);
  h.emplace_back("rwxCount", rwx);
  // Also true for types without a signature fact here, such as ELF files and scripts.
  h.emplace_back("unsigned", !signedAny);
  h.emplace_back("dotNet", factTruth(member(pe, "isDotNet")));
  h.emplace_back("dll", factTruth(member(pe, "isDll")));
  h.emplace_back("executable", executable);
  h.emplace_back("highEntropyExecutable", textEntropy >= kHighTextEntropy);
  h.emplace_back("manyUrls", urls.size() >= kManyUrls);
  h.emplace_back("suspiciousTld", suspiciousDomain);
  h.emplace_back("credentialStrings", hasId(familyIds, "credential-access"));
  h.emplace_back("injectionStrings", hasId(familyIds, "injection"));
  h.emplace_back("ransomStrings", hasId(familyIds, "ransom-note"));
  h.emplace_back("antiAnalysisStrings", hasId(familyIds, "anti-analysis"));
  for (std::string_view key : {"doubleExtension", "extensionMismatch", "inUserWritableDirectory", "inTempDirectory"}) {
    const Fact* v = pathGroup.get(key);
    // Copied unchanged; a missing fact is stored as null, which keeps "not known" apart from
    // false.
    h.emplace_back(std::string(key), v ? *v : Fact());
  }
  h.emplace_back("type", type);
  h.emplace_back("parseIncomplete", incomplete);
  return Fact(std::move(h));
}

}  // namespace engine
