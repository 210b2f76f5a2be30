#include "internal/engine/parse_script.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/engine/block_counts.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/byte_positions.h"
#include "internal/engine/byte_stats.h"
#include "internal/engine/parse_script_language.h"
#include "internal/engine/path_facts.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/script_indicators.h"
#include "internal/engine/script_payloads.h"
#include "internal/engine/script_text.h"
#include "internal/engine/text.h"
#include "internal/engine/text_scan.h"

namespace engine {
namespace {

constexpr size_t kInspectedBytes = 4 * 1024 * 1024;
// Bounds the reported counts only: the signal thresholds of 5 and 10 lie far below it, so capping
// never changes a signal.
constexpr int64_t kCountCap = 10000;
constexpr size_t kMaxBase64Payloads = 8;
constexpr size_t kMaxPayloadBytes = 65536;

// Macros that run by themselves on opening only matter in these languages.
constexpr std::array<std::string_view, 3> kAutoexecLanguages = {"vba", "vbscript", "unknown"};

int64_t countCapped(std::string_view text, char c) {
  return std::min<int64_t>(static_cast<int64_t>(countByte(text, c)), kCountCap);
}

bool holds(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

struct obfuscationInputs {
  int64_t backticks = 0;
  int64_t carets = 0;
  bool hasBlobs = false;
  bool hasEncodedIndicators = false;
  bool hasObfuscationConstructs = false;
  int64_t longestLine = 0;
  double asciiRatio = 0;
  // A value of 7.2004 passes the 7.2 threshold although the fact then shows 7.2.
  double entropy = 0;  // before the fact's 3-place rounding
  size_t units = 0;
};

// Signals weigh the same, whatever their strength. The limits differ at the edge: exactly 5
// backticks count, while a longest line of exactly 2000 units does not. High entropy is ignored in
// texts of 1024 units or fewer.
int obfuscationSignals(const obfuscationInputs& s) {
  const std::array<bool, 8> signals = {
      s.backticks >= 5,
      s.carets >= 10,
      s.hasBlobs,
      s.hasEncodedIndicators,
      s.hasObfuscationConstructs,
      s.longestLine > 2000,
      s.asciiRatio < 0.85,
      s.entropy > 7.2 && s.units > 1024,
  };
  return static_cast<int>(std::count(signals.begin(), signals.end(), true));
}

}  // namespace

void registerScriptPatterns(patternRegistry& registry) {
  registerLanguagePatterns(registry);
  registerScriptIndicatorPatterns(registry);
  registerScriptPayloadPatterns(registry);
}

// Empty text gives one line of length 0, and a final line feed opens one more, empty line:
// "ab\r\nc\n" gives 3 lines and a longest of 2.
lineCounts lineStats(std::string_view text) {
  lineCounts out{1, 0};
  auto measure = [&](std::string_view line) {
    // A byte counts as at most two UTF-16 units: shorter lines cannot be the longest.
    if (2 * static_cast<int64_t>(line.size()) <= out.longest) return;
    // With a longest of 10, a 5-byte line is skipped but a 6-byte one is measured. It may still
    // prove shorter, hence the max.
    out.longest = std::max(out.longest, static_cast<int64_t>(base::UTF16Length(line)));
  };
  size_t start = 0;
  eachByte(text, '\n', [&](size_t nl) {
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    measure(line);
    ++out.lines;
    start = nl + 1;
  });
  // The last line keeps a final carriage return.
  measure(text.substr(start));
  return out;
}

scriptParse parseScript(const scanCtx& ctx, std::string_view bytes, std::string_view path, bool textFile,
                        const scriptText* head) {
  initBuiltinPatterns();
  const std::string_view inspected = bytes.substr(0, kInspectedBytes);
  // A file of exactly 4 MiB is read whole and is not truncated.
  const bool truncated = bytes.size() > kInspectedBytes;
  // Holds the decoded text when no matching head was passed in. The references below point into it
  // or into the shared head, so it must live until the function returns.
  std::optional<scriptText> own;
  const scriptText* shared = sameHead(head, inspected);
  const scriptText& st = shared != nullptr ? *shared : own.emplace(newScriptText(inspected));
  const decodedText& decoded = st.decoded;
  const std::string& text = decoded.text;
  const scan& sc = st.sc;
  const scriptLanguage languages = detectLanguage(sc, path);
  const std::string_view language = languages.word;
  const lineCounts lines = lineStats(text);

  base64Findings base64 = findBase64(text, kMaxBase64Payloads, kMaxPayloadBytes);
  const std::vector<std::string>& blobs = base64.blobs;
  // Character codes join this list but not blobs, so a text with only character codes is judged
  // for indicators while hasBlobs stays false.
  std::vector<payload>& payloads = base64.payloads;
  if (std::string charCodes = decodeCharCodes(sc); !charCodes.empty())
    payloads.push_back(charCodePayload(std::move(charCodes)));
  payloadFacts encoded = judgePayloads(ctx, payloads);
  indicatorHits hits = runIndicatorPass(ctx, sc, language, textFile);

  const size_t units = base::UTF16Length(text);
  const obfuscationInputs s = {
      .backticks = countCapped(text, '`'),
      .carets = countCapped(text, '^'),
      .hasBlobs = !blobs.empty(),
      .hasEncodedIndicators = !encoded.indicatorIds.empty(),
      .hasObfuscationConstructs = holds(hits.ids, "obfuscation-constructs"),
      .longestLine = lines.longest,
      .asciiRatio = asciiRatio(text, units),
      .entropy = shannonEntropy(rangeCounts(ctx.counts, inspected)),
      .units = units,
  };
  const int signals = obfuscationSignals(s);
  // Seven, not eight: five signals already pass the 0.6 that the rules use.
  const double score = roundTo(signals / 7.0, 2);
  // In other languages the hit still appears in indicatorIds, but the flag and its anomaly stay
  // off.
  const bool autoexec =
      holds(hits.ids, "autoexec-macro") &&
      std::find(kAutoexecLanguages.begin(), kAutoexecLanguages.end(), language) != kAutoexecLanguages.end();

  std::vector<std::string> anomalies;
  if (autoexec) anomalies.emplace_back("macro con disparador automático");
  if (!encoded.indicatorIds.empty()) anomalies.emplace_back("carga codificada con indicadores de ejecución");
  // Three signals are enough here, at a score of 0.43, well before the rules' 0.6.
  if (signals > 2) anomalies.emplace_back("posible ofuscación");
  std::vector<std::string> warnings;
  if (truncated) warnings.emplace_back("solo se inspeccionó parte del archivo");

  Fact g = Fact::object();
  g.set("format", "script");
  g.set("ok", true);
  g.set("language", language);
  g.set("encoding", decoded.encoding);
  g.set("bytes", inspected.size());
  g.set("truncated", truncated);
  g.set("lines", lines.lines);
  g.set("maxLineLength", lines.longest);
  g.set("entropy", roundTo(s.entropy, 3));
  g.set("asciiRatio", s.asciiRatio);
  g.set("backtickCount", s.backticks);
  g.set("caretCount", s.carets);
  g.set("base64Blobs", Fact::texts(blobs));
  // Only this member is moved out; indicatorIds and the counts are still read below.
  g.set("encodedPayloads", Fact(std::move(encoded.encodedPayloads)));
  g.set("encodedIndicatorIds", Fact::texts(encoded.indicatorIds));
  g.set("encodedIndicatorCount", encoded.indicatorIds.size());
  g.set("encodedUrlCount", encoded.urlCount);
  g.set("encodedDomainCount", encoded.domainCount);
  g.set("indicators", Fact(std::move(hits.indicators)));
  g.set("indicatorIds", Fact::texts(hits.ids));
  g.set("autoexec", autoexec);
  g.set("criticalCount", hits.criticalCount);
  g.set("highCount", hits.highCount);
  g.set("obfuscationScore", score);
  g.set("hasRightToLeftOverride", hasBidiControl(text));
  g.set("signed", false);
  g.set("signatureVerified", false);
  g.set("anomalies", Fact::texts(anomalies));
  g.set("warnings", Fact::texts(warnings));
  return {std::move(g), std::string(languages.modelWord)};
}

}  // namespace engine
