/*
 * Turns the facts gathered about a file, together with a histogram of its bytes, into the row of
 * numbers that a model scores. featuresOf runs the group functions in a fixed order and each
 * appends to one shared mlVector, so a value is known to the model by its position. The groups run
 * for every file, whatever its format: a group whose facts are absent still appends its features,
 * which keeps the length constant. The list of feature names comes from running the same code over
 * empty facts, so names and values cannot drift apart.
 */
#include "internal/engine/mlfeatures.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>

#include "internal/engine/byte_stats.h"
#include "internal/engine/heuristics.h"

namespace engine {
namespace {

using namespace mlreaders;

// The mean Gregorian year, 365.2425 days of 86400 seconds.
constexpr double kSecondsPerYear = 31556952;

// The string families that count as model input. stringsGroup counts and hashes only what mlKnown
// returns for this set, so adding an id here changes the values a trained model receives. The set
// is built on the first call and shared afterwards.
const mlIdSet& mlFamilyIDs() {
  static const mlIdSet ids = {"injection",   "credential-access", "persistence",     "defense-evasion", "impact",
                              "ransom-note", "anti-analysis",     "download-cradle", "keylogging",      "crypto"};
  return ids;
}

// The same kind of list for script indicators. It decides the indicator count, the critical and
// high counts and the hashed buckets in scriptGroup, so a change here touches all of them at once.
const mlIdSet& mlScriptIndicatorIDs() {
  static const mlIdSet ids = {"ps-encoded-command",  "ps-iex",
                              "ps-download",         "ps-hidden",
                              "ps-amsi-bypass",      "ps-reflection",
                              "download-cradle",     "credential-access",
                              "backup-destruction",  "persistence-windows",
                              "persistence-macos",   "gatekeeper-bypass",
                              "execution-proxy",     "macos-credential-prompt",
                              "anti-analysis",       "obfuscation-constructs",
                              "autoexec-macro",      "macos-hidden-prompt",
                              "browser-data-access", "exfil-upload",
                              "clipboard-command",   "defense-tamper",
                              "log-tamper",          "lolbin-proxy",
                              "persistence-autorun", "credential-search",
                              "domain-recon",        "security-recon",
                              "exfil-tool",          "ps-format-obfuscation",
                              "persistence-unix",    "account-create",
                              "linux-lotl"};
  return ids;
}

// The order here is the order of the script_ flags in the vector, so moving an entry moves
// features. The array size must follow the list: a spare slot would hold an empty name, which
// matches a file with no script language.
constexpr std::array<std::string_view, 11> kFeatureLanguages = {
    "powershell", "javascript", "vbscript", "batch", "shell", "python", "perl", "php", "ruby", "vba", "hta"};

// The item count of a list, 0 for anything else.
double lengthOf(const Fact* value) { return static_cast<double>(list(value).size()); }

// A file size divided by 1024, at least 1.
double kilobytes(double bytes) { return std::max(bytes / 1024, 1.0); }

// Set when present and neither null nor the empty text.
bool isSet(const Fact* group, std::string_view key) {
  // The number 0, false and an empty list all count as set, because only null and the empty text
  // are ruled out.
  const Fact* v = member(group, key);
  return v && !v->isNull() && !(v->isString() && v->asString().empty());
}

// The feature name is the prefix followed by the fact's own key, as in "pe_" and "isDll" giving
// "pe_isDll". Renaming such a fact therefore renames a feature as well.
void flags(mlVector& v, std::string_view prefix, const Fact* group, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) v.flag(std::string(prefix) + std::string(key), factTruth(member(group, key)));
}

// {feature name, member key} pairs.
using namedKeys = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Each feature: the group's member read by num().
void numbers(mlVector& v, const Fact* group, namedKeys features) {
  for (const auto& [name, key] : features) v.add(std::string(name), num(member(group, key)));
}

// Each feature: the item count of the group's member.
void counts(mlVector& v, const Fact* group, namedKeys features) {
  for (const auto& [name, key] : features) v.add(std::string(name), lengthOf(member(group, key)));
}

void fileGroup(mlVector& v, const Fact& facts) {
  const Fact* file = getObj(&facts, "file");
  v.add("size_log2", log2p(num(member(file, "size"))));
  numbers(v, file, {{"entropy", "entropy"}, {"printable_ratio", "printableRatio"}, {"zero_ratio", "zeroRatio"}});
  // At most one of the four flags below is set, as they compare one text with different words. A
  // file of another type, or with a type that is not text, leaves them all at zero.
  const Fact* type = member(file, "type");
  for (std::string_view word : {"pe", "elf", "macho", "script"})
    v.flag("type_" + std::string(word), type && type->isString() && type->asString() == word);
  v.add("parse_errors", lengthOf(member(file, "parseErrors")));
  v.flag("truncated", factTruth(member(file, "truncated")));
}

// Folds the byte histogram into 16 shares by the upper four bits of the byte: 0x41 falls into bin
// 4. Dividing by the total makes heads of different lengths comparable. With no bytes at all, each
// share is 0 instead of a division by zero.
void byteBins(mlVector& v, const byteCounts& headCounts) {
  std::array<uint64_t, 16> bins{};
  for (size_t b = 0; b < headCounts.size(); ++b) bins[b >> 4] += headCounts[b];
  uint64_t n = 0;
  for (uint64_t bin : bins) n += bin;
  for (size_t k = 0; k < bins.size(); ++k)
    v.add("bytes_" + std::to_string(k), n == 0 ? 0 : static_cast<double>(bins[k]) / static_cast<double>(n));
}

void stringsGroup(mlVector& v, const Fact& facts) {
  const Fact* strings = getObj(&facts, "strings");
  // The floor of 1 keeps tiny files from inflating the rate: 20 strings in 512 bytes give 20 per
  // KB, not 40.
  const double kb = kilobytes(num(member(getObj(&facts, "file"), "size")));
  const std::vector<const Fact*> fams = mlKnown(list(member(strings, "suspiciousFamilies")), mlFamilyIDs());
  double matches = 0;
  // The pointers are followed unchecked, so mlKnown must not return null ones. A family without a
  // list of matches adds 0.
  for (const Fact* fam : fams) matches += lengthOf(fam->get("matches"));
  const double total = num(member(strings, "total"));
  v.add("strings_per_kb", total / kb);
  v.add("strings_log", log2p(total));
  v.add("urls_log", log2p(num(member(strings, "urlCount"))));
  v.add("domains_log", log2p(num(member(strings, "domainCount"))));
  v.add("ips_log", log2p(num(member(strings, "ipCount"))));
  v.add("families", static_cast<double>(fams.size()));
  v.add("family_matches_log", log2p(matches));
  // Ids are spread over 16 buckets by hash, so two families may share one and a bucket does not
  // identify a family for certain.
  v.hashed("family", 16, field(fams, "id"));
}

void embeddedGroup(mlVector& v, const Fact& facts) {
  const Fact* embedded = getObj(&facts, "embedded");
  for (std::string_view key : {"pe", "elf", "macho", "zip", "pdf"})
    v.add("embedded_" + std::string(key), num(member(embedded, key)));
}

void signatureGroup(mlVector& v, const Fact& facts) {
  const Fact* signature = getObj(&facts, "signature");
  v.flag("signature_present", factTruth(member(signature, "present")));
  // Only a true boolean counts here, a stricter reading than factTruth gives the flag above.
  const Fact* adhoc = member(signature, "adhoc");
  v.flag("signature_adhoc", adhoc && adhoc->isBool() && adhoc->asBool());
}

void heuristicsGroup(mlVector& v, const Fact& facts) {
  const Fact* heuristics = getObj(&facts, "heuristics");
  flags(v, "heur_", heuristics,
        {"packed", "executableContent", "highEntropyExecutable", "parseIncomplete", "suspiciousTld",
         "credentialStrings", "injectionStrings", "ransomStrings", "antiAnalysisStrings"});
  v.add("heur_rwx", num(member(heuristics, "rwxCount")));
}

void archiveGroup(mlVector& v, const Fact& facts) {
  const Fact* zip = getObj(&facts, "zip");
  // Records that the zip facts exist at all, which tells an archive with no entries apart from a
  // file that is no archive.
  v.flag("zip_inside", zip != nullptr);
  v.add("zip_entries_log", log2p(num(member(zip, "entryCount"))));
  v.add("zip_executables", lengthOf(member(zip, "executableEntries")));
}

// Condenses a section list of any length into six numbers. Sections with entropies 2, 7 and 6 give
// a mean of 5, a minimum of 2 and one high-entropy section.
void peSections(mlVector& v, const Fact* pe) {
  const FactList& sections = list(member(pe, "sections"));
  // The minimum starts at 8, the highest entropy a byte can have in bits, so any real section
  // replaces it. Without sections the result is reported as 0 further down, not as this starting
  // value.
  double total = 0, minimum = 8, high = 0, emptyExec = 0, writableExec = 0, maxRatio = 0;
  for (const Fact& item : sections) {
    // An item that is not an object is read as an absent group, yet it still counts in the divisor
    // of the mean.
    const Fact* m = item.isObject() ? &item : nullptr;
    const double e = num(member(m, "entropy"));
    total += e;
    minimum = std::min(minimum, e);
    if (e >= 7) ++high;
    maxRatio = std::max(maxRatio, num(member(m, "rawToVirtualRatio")));
    const bool executable = factTruth(member(m, "executable"));
    // An executable section without bytes on disk can only get its code at run time, as packed
    // programs do. A section may count both here and as writable.
    if (executable && num(member(m, "rawSize")) == 0) ++emptyExec;
    if (executable && factTruth(member(m, "writable"))) ++writableExec;
  }
  const auto c = static_cast<double>(sections.size());
  v.add("pe_mean_section_entropy", c > 0 ? total / c : 0);
  v.add("pe_min_section_entropy", c > 0 ? minimum : 0);
  v.add("pe_high_entropy_sections", high);
  v.add("pe_empty_exec_sections", emptyExec);
  v.add("pe_writable_exec_sections", writableExec);
  // The cap keeps a section with a tiny virtual size from producing a huge input.
  v.add("pe_max_raw_virtual_ratio", std::min(maxRatio, 1000.0));
}

// Runs for files that are not PE too, so pe may be null. The readers used here have to accept
// that, including the lookups of nested objects.
void peGroup(mlVector& v, const Fact& facts) {
  const Fact* pe = getObj(&facts, "pe");
  auto n = [pe](std::string_view key) { return num(member(pe, key)); };
  v.add("pe_bits", n("bits"));
  flags(v, "pe_", pe,
        {"isDll", "isExe", "isDotNet", "aslr", "dep", "cfg", "highEntropyVa", "entryInExecutable", "timestampAnomaly",
         "hasTls", "hasResources", "hasDebug", "hasRelocations", "signed", "richHeader", "debugSymbols"});
  numbers(v, pe, {{"pe_tls_callbacks", "tlsCallbackCount"}, {"pe_subsystem", "subsystem"}, {"pe_machine", "machine"}});
  const double t = n("timestamp");
  // A fractional year: 315569520 seconds are 10 years and give 1980. A zero or missing timestamp
  // gives 0, so it is not mistaken for a file from 1970.
  v.add("pe_timestamp_year", t > 0 ? 1970 + t / kSecondsPerYear : 0);
  numbers(v, pe,
          {{"pe_sections", "sectionCount"}, {"pe_max_section_entropy", "maxSectionEntropy"},
           {"pe_text_entropy", "textSectionEntropy"}, {"pe_exec_sections", "exeSectionCount"},
           {"pe_rwx_sections", "rwxSectionCount"}});
  peSections(v, pe);
  v.add("pe_imports_log", log2p(n("importCount")));
  v.add("pe_dlls", lengthOf(member(pe, "importedDlls")));
  v.add("pe_suspicious_imports", n("suspiciousImportCount"));
  v.add("pe_exports_log", log2p(n("exportCount")));
  v.add("pe_certificate_log", log2p(n("certificateSize")));
  const Fact* overlay = getObj(pe, "overlay");
  v.add("pe_overlay_ratio", num(member(overlay, "ratio")));
  v.add("pe_overlay_log", log2p(num(member(overlay, "size"))));
  v.flag("pe_packer", factTruth(member(getObj(pe, "packer"), "suspected")));
  counts(v, pe,
         {{"pe_suspicious_section_names", "suspiciousSectionNames"}, {"pe_anomalies", "anomalies"},
          {"pe_warnings", "warnings"}});
  v.add("pe_image_log", log2p(n("sizeOfImage")));
  v.add("pe_headers_log", log2p(n("sizeOfHeaders")));
  v.add("pe_file_alignment_log", log2p(n("fileAlignment")));
  v.add("pe_section_alignment_log", log2p(n("sectionAlignment")));
  // The check for null is needed because an absent checksum reads as 0 as well, which would set
  // the flag for each file that is not PE.
  v.flag("pe_checksum_zero", pe != nullptr && n("checksum") == 0);
  v.add("pe_rva_count", n("numberOfRvaAndSizes"));
  const double image = n("sizeOfImage");
  // The entry point as a share of the image size: 4096 in an image of 16384 gives 0.25. Values are
  // cut at 2, so an entry far outside the image stays bounded, and an image size of 0 skips the
  // division.
  v.add("pe_entry_position", image > 0 ? std::min(n("entryPoint") / image, 2.0) : 0);
}

void elfGroup(mlVector& v, const Fact& facts) {
  const Fact* elf = getObj(&facts, "elf");
  numbers(v, elf, {{"elf_bits", "bits"}, {"elf_type", "type"}, {"elf_machine", "machine"}});
  flags(v, "elf_", elf, {"static", "pie", "executableStack", "stripped", "upx", "entryInExecutable"});
  // The interpreter and build id are texts, so only their presence becomes a feature.
  v.flag("elf_interpreter", isSet(elf, "interpreter"));
  v.flag("elf_build_id", isSet(elf, "buildId"));
  numbers(v, elf,
          {{"elf_program_headers", "phnum"}, {"elf_sections", "sectionCount"},
           {"elf_load_segments", "loadSegmentCount"}, {"elf_rwx_segments", "rwxSegmentCount"},
           {"elf_rwx_sections", "rwxSectionCount"}, {"elf_max_section_entropy", "maxSectionEntropy"},
           {"elf_text_entropy", "textSectionEntropy"}});
  counts(v, elf, {{"elf_needed", "needed"}, {"elf_anomalies", "anomalies"}});
}

void machoGroup(mlVector& v, const Fact& facts) {
  const Fact* macho = getObj(&facts, "macho");
  numbers(v, macho, {{"macho_bits", "bits"}, {"macho_cputype", "cputype"}, {"macho_filetype", "filetype"}});
  flags(v, "macho_", macho,
        {"fat", "isExecutable", "isDylib", "pie", "noHeapExecution", "allowStackExecution", "signed", "adhocSignature",
         "encrypted", "dyldEnvironment"});
  numbers(v, macho,
          {{"macho_commands", "ncmds"}, {"macho_segments", "segmentCount"}, {"macho_rwx_segments", "rwxSegmentCount"},
           {"macho_text_entropy", "textSectionEntropy"}});
  // These facts are lists and are measured by length, while the neighbouring ones already hold a
  // number. Swapping the two helpers would lose the value.
  counts(v, macho,
         {{"macho_dylibs", "dylibs"}, {"macho_rpaths", "rpaths"}, {"macho_suspicious_dylibs", "suspiciousDylibs"}});
  numbers(v, macho,
          {{"macho_entitlements", "entitlementCount"}, {"macho_dangerous_entitlements", "dangerousEntitlementCount"},
           {"macho_slices", "sliceCount"}});
  v.add("macho_anomalies", lengthOf(member(macho, "anomalies")));
}

// The language comes from the caller and not from the script facts. An unlisted or empty language
// leaves all the script_ language flags at zero.
void scriptGroup(mlVector& v, const Fact& facts, std::string_view language) {
  const Fact* script = getObj(&facts, "script");
  auto n = [script](std::string_view key) { return num(member(script, key)); };
  for (std::string_view word : kFeatureLanguages) v.flag("script_" + std::string(word), language == word);
  // Rates are taken over the script's own byte count, not the file size that stringsGroup uses.
  // Six backticks in 3072 bytes give 2 per KB.
  const double kb = kilobytes(n("bytes"));
  const std::vector<const Fact*> known = mlKnown(list(member(script, "indicators")), mlScriptIndicatorIDs());
  // Counts the known indicators whose severity is exactly the given word. Indicators outside the
  // list do not raise the critical and high counts.
  auto severe = [&known](std::string_view severity) {
    return static_cast<double>(std::count_if(known.begin(), known.end(), [severity](const Fact* f) {
      const Fact* s = f->get("severity");
      return s && s->isString() && s->asString() == severity;
    }));
  };
  v.add("script_lines_log", log2p(n("lines")));
  v.add("script_max_line_log", log2p(n("maxLineLength")));
  numbers(v, script, {{"script_entropy", "entropy"}, {"script_ascii_ratio", "asciiRatio"}});
  v.add("script_backticks_per_kb", n("backtickCount") / kb);
  v.add("script_carets_per_kb", n("caretCount") / kb);
  counts(v, script, {{"script_base64_blobs", "base64Blobs"}, {"script_encoded_payloads", "encodedPayloads"}});
  numbers(v, script,
          {{"script_encoded_indicators", "encodedIndicatorCount"}, {"script_encoded_urls", "encodedUrlCount"}});
  v.add("script_indicators", static_cast<double>(known.size()));
  v.add("script_critical", severe("critical"));
  v.add("script_high", severe("high"));
  v.flag("script_autoexec", factTruth(member(script, "autoexec")));
  v.add("script_obfuscation", n("obfuscationScore"));
  v.flag("script_rlo", factTruth(member(script, "hasRightToLeftOverride")));
  // The list allows 33 ids for 32 buckets, so at least two ids must share one.
  v.hashed("script_indicator", 32, field(known, "id"));
}

// Hashes names that are too varied to be features of their own. Libraries of all three executable
// formats go into one set of buckets, whereas imported functions are taken from PE files alone.
void nameBuckets(mlVector& v, const Fact& facts) {
  const Fact* pe = getObj(&facts, "pe");
  const Fact* elf = getObj(&facts, "elf");
  const Fact* macho = getObj(&facts, "macho");
  v.hashed("import", 256, stringsOf(list(member(pe, "importedFunctions"))));

  std::vector<std::string> libraries = stringsOf(list(member(pe, "importedDlls")));
  std::ranges::move(stringsOf(list(member(elf, "needed"))), std::back_inserter(libraries));
  // Mach-O records full paths, so they are cut to the file name before hashing. Otherwise the same
  // library in another directory would land in another bucket.
  std::ranges::move(libraryNames(stringsOf(list(member(macho, "dylibs")))), std::back_inserter(libraries));
  v.hashed("library", 64, libraries);

  // Buckets mark presence, so each distinct name is kept once: a universal
  // file repeats its images' section lists many times over.
  std::unordered_set<std::string> sections;
  const auto addNames = [&](const FactList& items) {
    for (std::string& name : field(items, "name")) sections.insert(std::move(name));
  };
  addNames(list(member(pe, "sections")));
  addNames(list(member(elf, "sections")));
  // Mach-O sections sit inside segments, one level deeper than in the other two formats. A segment
  // that is not an object is skipped.
  for (const Fact& segment : list(member(macho, "segments")))
    if (segment.isObject()) addNames(list(segment.get("sections")));
  // The set has no defined order, which does no harm because the buckets only mark presence.
  v.hashed("section", 32, std::vector<std::string>(sections.begin(), sections.end()));
}

}  // namespace

// For callers that hold the bytes: it builds the histogram and passes it to the overload below.
mlVector mlFeatures(const Fact& facts, std::string_view data, std::string_view scriptLanguage) {
  return mlFeatures(facts, headHistogram(data), scriptLanguage);
}

namespace {

mlVector featuresOf(const Fact& facts, const byteCounts& headCounts, std::string_view scriptLanguage, bool named) {
  mlVector v;
  // Has to be set before the first group runs, since the groups append straight away.
  v.named = named;
  if (named) v.names.reserve(574);
  // Matches what the groups append: 400 hashed buckets and 174 other features. It only saves
  // reallocations, but it should follow when features are added.
  v.values.reserve(574);
  // The order of these calls is part of the model's input format. Inserting or moving a group
  // shifts the positions after it, and a model trained on the old layout would read the wrong
  // values.
  fileGroup(v, facts);
  byteBins(v, headCounts);
  stringsGroup(v, facts);
  embeddedGroup(v, facts);
  signatureGroup(v, facts);
  heuristicsGroup(v, facts);
  archiveGroup(v, facts);
  peGroup(v, facts);
  elfGroup(v, facts);
  machoGroup(v, facts);
  scriptGroup(v, facts, scriptLanguage);
  nameBuckets(v, facts);
  return v;
}

}  // namespace

mlVector mlFeatures(const Fact& facts, const byteCounts& headCounts, std::string_view scriptLanguage) {
  return featuresOf(facts, headCounts, scriptLanguage, true);
}

// Gives the same values in the same order as mlFeatures but keeps no names, for scoring where only
// positions matter.
std::vector<double> mlFeatureValues(const Fact& facts, const byteCounts& headCounts, std::string_view scriptLanguage) {
  return featuresOf(facts, headCounts, scriptLanguage, false).values;
}

const std::vector<std::string>& MLFeatureNames() {
  // Empty facts yield the full list only because no group makes a feature depend on what a file
  // contains. A feature appended under a condition would be missing here. The list is built once,
  // on the first call.
  static const std::vector<std::string> names = mlFeatures(Fact::object(), "", "").names;
  return names;
}

size_t MLFeatureCount() { return MLFeatureNames().size(); }

// Keeps the part after the last slash: "/usr/lib/libz.dylib" becomes "libz.dylib". A name without
// a slash stays whole, and a path ending in one gives an empty text. Order and repeats are
// preserved.
std::vector<std::string> libraryNames(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    out.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  return out;
}

}  // namespace engine
