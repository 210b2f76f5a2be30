/*
 * Builds the PDF facts from independent byte scans over one bounded prefix of the input. Name
 * counts come first, because the JavaScript, embedded file and signature verdicts are drawn from
 * them together with the results of the stream decompression and the raw-text scans. Those
 * verdicts then feed the anomaly and warning texts, and everything is gathered into one group at
 * the end. The executable-name pattern is the only shared state and must be registered before a
 * name is tested.
 */
#include "internal/engine/parse_pdf.h"

#include <array>
#include <string>
#include <vector>

#include "internal/engine/builtin_patterns.h"
#include "internal/engine/parse_error.h"
#include "internal/engine/parse_pdf_scan.h"
#include "internal/engine/parse_pdf_streams.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

constexpr size_t kInspected = 16777216;
constexpr int64_t kDecodeBudget = 16777216;
constexpr size_t kMinSize = 8;

// The two differ only for "/AA", which is reported as "AdditionalActions"; lookups after counting
// use the key.
struct countedName {
  std::string_view name;  // searched as "/" + name
  std::string_view key;   // its key under "counts"
};

// In the order of the facts schema.
constexpr std::array<countedName, 16> kCountedNames{{
    {"JavaScript", "JavaScript"},
    {"JS", "JS"},
    {"OpenAction", "OpenAction"},
    {"AA", "AdditionalActions"},
    {"Launch", "Launch"},
    {"EmbeddedFile", "EmbeddedFile"},
    {"URI", "URI"},
    {"AcroForm", "AcroForm"},
    {"XFA", "XFA"},
    {"ObjStm", "ObjStm"},
    {"Encrypt", "Encrypt"},
    {"ASCIIHexDecode", "ASCIIHexDecode"},
    {"ASCII85Decode", "ASCII85Decode"},
    {"FlateDecode", "FlateDecode"},
    {"Sig", "Sig"},
    {"ByteRange", "ByteRange"},
}};

// Set once by registerPdfPatterns at start-up.
const jsRe*& registeredExecutableName() {
  // Returned by reference so that registration can assign it; null until then.
  static const jsRe* re = nullptr;
  return re;
}

// The initialisation has to come first, since the pointer dereferenced below is null until
// registerPdfPatterns has run.
bool hasExecutableName(const std::string& name) {
  initBuiltinPatterns();
  return registeredExecutableName()->test(name);
}

Fact indicatorFacts(const pdfIndicatorCounts& c) {
  Fact f = Fact::object();
  f.set("eval", c.eval);
  f.set("unescape", c.unescape);
  f.set("fromCharCode", c.fromCharCode);
  f.set("appLaunchURL", c.appLaunchURL);
  f.set("exportDataObject", c.exportDataObject);
  return f;
}

Fact decompressedFacts(const pdfDecompressed& d) {
  Fact f = Fact::object();
  f.set("streamCount", d.streamCount);
  f.set("bytes", d.bytes);
  f.set("javaScript", d.javaScript);
  f.set("suspiciousJavaScript", d.suspiciousJavaScript);
  f.set("indicators", indicatorFacts(d.indicators));
  return f;
}

// The share of five evasion signals present, in steps of 0.2.
double obfuscationScore(const pdfIndicatorCounts& js, int64_t hexStrings, int64_t asciiFilters) {
  // Each signal counts once however often it occurs: three eval calls and one hex string make 2 of
  // 5, so 0.4.
  int signals = (js.eval > 0) + (js.unescape > 0) + (js.fromCharCode > 0) + (hexStrings > 0) + (asciiFilters > 0);
  return roundTo(signals / 5.0, 2);
}

}  // namespace

void registerPdfPatterns(patternRegistry& registry) {
  // Only the address is kept, so the registry's pattern must outlive every parse. The match is
  // case-insensitive and tied to the end of the name: "a.EXE" matches, "a.exe.txt" does not.
  registeredExecutableName() = &registry.mustRe(R"(\.(?:exe|dll|scr|com|bat|cmd|ps1|vbs|js|jar|app|dylib|so)$)", "i");
}

Fact parsePDF(const scanCtx& ctx, std::string_view bytes) {
  if (bytes.size() < kMinSize) throw parseError("Archivo demasiado pequeño para PDF.");
  // A view, not a copy; every scan below reads this prefix, so an offset or count never reflects
  // bytes beyond it.
  const std::string_view inspected = bytes.substr(0, kInspected);
  const bool truncated = bytes.size() > kInspected;

  Fact counts = Fact::object();
  for (const countedName& c : kCountedNames) {
    // Checked once per name, as each count may scan the whole prefix.
    ctx.check();
    counts.set(c.key, countToken(inspected, "/" + std::string(c.name)));
  }
  // Takes the facts key, not the PDF name, and dereferences the lookup unchecked, so the key must
  // be one from kCountedNames.
  auto count = [&](std::string_view key) { return counts.get(key)->asInt(); };

  const pdfDecompressed decompressed = decompressPDFStreams(ctx, inspected, kDecodeBudget);
  const bool hasJavaScript = count("JavaScript") >= 1 || count("JS") >= 1 || decompressed.javaScript;
  // Both need only occur somewhere in the inspected data; they are not matched to the same object.
  const bool openActionWithJavaScript = hasJavaScript && (count("OpenAction") >= 1 || count("AdditionalActions") >= 1);
  // Counts over the raw bytes only; those from inflated streams stay apart in
  // decompressed.indicators and do not enter the score.
  const pdfIndicatorCounts js = pdfIndicators(inspected);
  const int64_t hexStrings = countHexStrings(inspected);
  Fact javascriptIndicators = indicatorFacts(js);
  javascriptIndicators.set("hexString", hexStrings);

  const std::optional<std::string> embeddedName = pdfEmbeddedName(inspected);
  // The short-circuit order leaves the search for a PE image to files that have an "/EmbeddedFile"
  // but no name with an executable extension.
  const bool embeddedExecutable =
      count("EmbeddedFile") >= 1 && ((embeddedName && hasExecutableName(*embeddedName)) || hasEmbeddedPE(inspected));
  const int64_t pages = countPages(inspected);
  const int64_t objects = countObjects(inspected);
  const std::string version = pdfVersion(inspected);

  std::vector<std::string> anomalies, warnings;
  if (openActionWithJavaScript) anomalies.emplace_back("acción automática con JavaScript");
  if (count("Launch") >= 1) anomalies.emplace_back("acción /Launch");
  if (embeddedExecutable) anomalies.emplace_back("archivo embebido ejecutable");
  if (decompressed.suspiciousJavaScript) anomalies.emplace_back("JavaScript comprimido con indicadores de evasión");
  if (count("Encrypt") >= 1) anomalies.emplace_back("PDF cifrado");
  if (pages == 0) warnings.emplace_back("no se encontraron páginas");
  if (objects == 0) warnings.emplace_back("no se encontraron objetos");
  if (truncated) warnings.emplace_back("solo se inspeccionó parte del archivo");
  if (decompressed.droppedBudgetSpent)
    warnings.emplace_back("no se descomprimieron más flujos: los descartados ya sumaban 256 MiB");

  const size_t header = inspected.find("%PDF-");
  Fact g = Fact::object();
  g.set("format", "pdf");
  g.set("ok", true);
  g.set("version", version.empty() ? Fact() : Fact(version));
  // Searched over the whole prefix, unlike the version, which needs digits on both sides of a dot
  // near the start: "%PDF-x" at offset 0 gives 0 here and an empty version.
  g.set("headerOffset", header == std::string_view::npos ? int64_t{-1} : static_cast<int64_t>(header));
  g.set("truncated", truncated);
  g.set("counts", counts);
  g.set("hasJavaScript", hasJavaScript);
  g.set("openActionWithJavaScript", openActionWithJavaScript);
  g.set("decompressed", decompressedFacts(decompressed));
  g.set("suspiciousDecompressedJavaScript", decompressed.suspiciousJavaScript);
  g.set("javascriptIndicators", std::move(javascriptIndicators));
  // The two ASCII filters are added together because they form a single signal.
  g.set("obfuscationScore", obfuscationScore(js, hexStrings, count("ASCIIHexDecode") + count("ASCII85Decode")));
  g.set("embeddedName", embeddedName ? Fact(*embeddedName) : Fact());
  g.set("embeddedExecutable", embeddedExecutable);
  g.set("pages", pages);
  g.set("objectCount", objects);
  g.set("linearized", countToken(inspected, "/Linearized") >= 1);
  g.set("hasXref", countToken(inspected, "startxref") >= 1);
  g.set("hasTrailer", countToken(inspected, "trailer") >= 1);
  g.set("signed", count("Sig") >= 1 && count("ByteRange") >= 1);
  g.set("signatureVerified", false);
  g.set("encrypted", count("Encrypt") >= 1);
  g.set("anomalies", Fact::texts(anomalies));
  g.set("warnings", Fact::texts(warnings));
  return g;
}

}  // namespace engine
