/*
 * Turns the bytes of one input into its facts document. The detected format selects at most one
 * parser, whose group, or null on failure, goes into a table that an appended ZIP may add to.
 * Network indicators and suspicious families are then searched in a script's decoded head or, for
 * other inputs, in the strings drawn from the raw bytes. The signature, heuristics and OOXML
 * groups read the table, so they must be built before its groups are moved into the document.
 * ctx.check() between the stages lets a cancelled analysis stop early.
 */
#include "internal/engine/extract.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/engine/attempt.h"
#include "internal/engine/block_counts.h"
#include "internal/engine/byte_stats.h"
#include "internal/engine/parse_embedded.h"
#include "internal/engine/extract_parsers.h"
#include "internal/engine/families.h"
#include "internal/engine/format.h"
#include "internal/engine/heuristics.h"
#include "internal/engine/network.h"
#include "internal/engine/parse_zip.h"
#include "internal/engine/path_facts.h"
#include "internal/engine/script_text.h"
#include "internal/engine/signature_facts.h"
#include "internal/engine/strings_facts.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

// The same limit goes to countStrings and extractStrings, so that "total" is bounded alike for
// scripts and for other inputs.
constexpr int64_t kMaxStringRuns = 20000;
constexpr size_t kMaxIndicators = 200;
constexpr size_t kOoxmlListed = 10;

// Group key order of the parser members of the document.
constexpr std::string_view kParserKeys[] = {"pe", "macho", "elf", "zip", "gzip", "tar", "pdf", "ole", "script"};

// What the parsers returned, in the order they ran.
struct parserResults {
  Fact table = Fact::object();  // format key -> group, or null when the parser failed
  std::vector<std::string> parsed;
  std::vector<std::string> parseErrors;
};

void runParser(const formatParser& p, const parserInput& in, extracted& out, parserResults& results) {
  Fact group;
  if (attempt([&] { group = p.parse(in, out); })) {
    results.table.set(p.key, std::move(group));
    results.parsed.emplace_back(p.key);
  } else {
    // The key stays in the table with null, which tells a parser that failed from one that did not
    // run and so has no key.
    results.table.set(p.key, Fact());
    results.parseErrors.emplace_back(p.key);
  }
}

// Executables and scripts may carry a ZIP archive behind them (self-extractors,
// polyglots). Only an archive with at least one readable entry counts; a miss
// leaves no trace.
void tryAppendedZip(const parserInput& in, extracted& out, parserResults& results) {
  // Most carry none: the parse would fail on the missing end record, and a
  // failure thrown costs far more than the look.
  if (findEOCD(in.bytes) < 0) return;
  // Parsed into a local first: results and out are written only after both tests below have
  // passed, and a failure is not listed in parseErrors.
  zipParse z;
  if (!attempt([&] { z = parseZip(in.ctx, in.bytes); })) return;
  // A negative dataOffset marks an entry that cannot be read. Offsets of -1 and 512 are enough to
  // accept the archive; -1 alone is not, and neither is an empty list, for which none_of is true.
  if (std::none_of(z.info.entries.begin(), z.info.entries.end(), [](const zipEntry& e) { return e.dataOffset >= 0; }))
    return;
  results.table.set("zip", std::move(z.group));
  results.parsed.emplace_back("zip");
  out.zip = std::move(z.info);
}

// "text" is left out, although extractFacts decodes its head just like a script's.
bool mayHaveAppendedZip(std::string_view type) {
  return type == "pe" || type == "elf" || type == "macho" || type == "script";
}

Fact valueOr(const Fact* value, Fact fallback) { return value ? *value : std::move(fallback); }

// A missing value or one that is no list gives an empty list, so the member built from it is a
// list in any case. The minimum keeps the end iterator inside a list shorter than n.
Fact listPrefix(const Fact* list, size_t n) {
  if (!list || !list->isList()) return Fact::list();
  const FactList& l = list->asList();
  return Fact(FactList(l.begin(), l.begin() + std::min(n, l.size())));
}

int64_t listLength(const Fact* list) { return list && list->isList() ? static_cast<int64_t>(list->asList().size()) : 0; }

// headCounts must cover exactly the first kHeadBytes of these same bytes. Any other range would
// make the entropy count some bytes twice or miss them.
Fact fileGroup(const blockCounts* counts, std::string_view bytes, const byteCounts& headCounts, int64_t size, std::string_view sha256,
               std::string_view path, const formatInfo& info, const parserResults& results) {
  // One counting pass: the head's counts give the ratios, head and rest together the entropy.
  byteCounts allCounts = rangeCounts(counts, bytes.substr(std::min(bytes.size(), kHeadBytes)));
  // An input no longer than the head leaves an empty rest, and the sum is then the head's counts
  // alone.
  for (size_t b = 0; b < allCounts.size(); ++b) allCounts[b] += headCounts[b];
  // emplace_back appends without looking for an existing key as set does, so the keys written here
  // must be distinct: memberOf relies on that when it trusts a remembered position.
  FactObject g;
  g.emplace_back("path", path);
  g.emplace_back("size", size);
  g.emplace_back("sha256", sha256);
  g.emplace_back("entropy", roundTo(shannonEntropy(allCounts), 3));
  g.emplace_back("printableRatio", printableRatio(headCounts));
  g.emplace_back("zeroRatio", zeroRatio(headCounts));
  g.emplace_back("magic", info.magic);
  g.emplace_back("type", info.type);
  g.emplace_back("mime", info.mime);
  g.emplace_back("formatConfidence", info.confidence);
  g.emplace_back("formatReason", info.reason);
  g.emplace_back("parsed", Fact::texts(results.parsed));
  g.emplace_back("parseErrors", Fact::texts(results.parseErrors));
  // True when only part of the file was read: 600 bytes of a file of 1000. Entropy and the ratios
  // then describe just the part read.
  g.emplace_back("truncated", static_cast<int64_t>(bytes.size()) < size);
  return Fact(std::move(g));
}

Fact formatGroup(const formatInfo& info, const Fact& pathGroup) {
  FactObject g;
  g.emplace_back("type", info.type);
  g.emplace_back("confidence", info.confidence);
  g.emplace_back("reason", info.reason);
  g.emplace_back("mime", info.mime);
  g.emplace_back("extensionMatches", !factTruth(pathGroup.get("extensionMismatch")));
  g.emplace_back("expectedExtensions", valueOr(pathGroup.get("expectedExtensions"), Fact::list()));
  return Fact(std::move(g));
}

// Two families with 3 and 2 matches give a suspiciousFamilyCount of 2 and a suspiciousMatchCount
// of 5.
Fact stringsGroup(int64_t runs, const networkIndicators& net, FactList families) {
  int64_t excerpts = 0;
  for (const Fact& f : families) excerpts += listLength(f.get("matches"));
  FactObject g;
  g.emplace_back("total", runs);
  g.emplace_back("urls", Fact::texts(net.urls));
  g.emplace_back("domains", Fact::texts(net.domains));
  g.emplace_back("ips", Fact::texts(net.ips));
  g.emplace_back("urlCount", static_cast<int64_t>(net.urls.size()));
  g.emplace_back("domainCount", static_cast<int64_t>(net.domains.size()));
  g.emplace_back("ipCount", static_cast<int64_t>(net.ips.size()));
  // Taken before the move in the next statement, after which the size of families can no longer be
  // relied on.
  const auto familyCount = static_cast<int64_t>(families.size());
  g.emplace_back("suspiciousFamilies", Fact(std::move(families)));
  g.emplace_back("suspiciousFamilyCount", familyCount);
  g.emplace_back("suspiciousMatchCount", excerpts);
  g.emplace_back("sample", Fact::list());
  return Fact(std::move(g));
}

// The OOXML summary of a document whose ZIP parse succeeded.
Fact ooxmlGroup(const Fact& zip) {
  const Fact* external = zip.get("externalRelationships");
  const Fact* templates = zip.get("externalTemplateRelationships");
  FactObject g;
  g.emplace_back("kind", valueOr(zip.get("ooxmlKind"), Fact()));
  g.emplace_back("macroCount", valueOr(zip.get("macroCount"), Fact()));
  g.emplace_back("macroModules", Fact::list());
  // The counts use the full lists while the lists shown stop at kOoxmlListed: 25 relationships
  // give a count of 25 and 10 entries.
  g.emplace_back("externalRelationshipCount", listLength(external));
  g.emplace_back("externalRelationships", listPrefix(external, kOoxmlListed));
  g.emplace_back("externalTemplateCount", listLength(templates));
  g.emplace_back("externalTemplates", listPrefix(templates, kOoxmlListed));
  g.emplace_back("embeddedExecutableCount", listLength(zip.get("embeddedExecutables")));
  return Fact(std::move(g));
}

}  // namespace

extracted extractFacts(const scanCtx& ctx, std::string_view bytes, int64_t size, std::string_view sha256,
                       std::string_view path) {
  const formatInfo info = detectFormat(bytes, path);
  extracted out;
  parserResults results;
  ctx.check();

  // A script's head is decoded and scanned once, for its parser, the family search and the script model.
  std::shared_ptr<const scriptText> head;
  if (info.type == "script" || info.type == "text") {
    // The clamp keeps a negative maxString from becoming a huge size_t: -1 gives 0, and 1000 with
    // 300 bytes gives 300.
    size_t headBytes = static_cast<size_t>(std::clamp<int64_t>(ctx.maxString, 0, static_cast<int64_t>(bytes.size())));
    head = std::make_shared<const scriptText>(newScriptText(bytes.substr(0, headBytes)));
  }
  // in borrows the decoded head through a raw pointer, so head must stay alive until the parsers
  // are done.
  const parserInput in{ctx, bytes, path, info.type, head.get()};
  const formatParser* parser = parserFor(info.type);
  // At most one of the two runParser calls runs. The parser's stage decides whether its key comes
  // before or after "zip" in parsed.
  if (parser && parser->stage == parserStage::kBeforeAppendedZip) runParser(*parser, in, out, results);
  if (mayHaveAppendedZip(info.type)) tryAppendedZip(in, out, results);
  if (parser && parser->stage == parserStage::kAfterAppendedZip) runParser(*parser, in, out, results);
  ctx.check();

  // A script is searched as decoded text: its runs are only counted.
  extractedStrings strings;
  if (head) {
    strings.count = countStrings(bytes, ctx.maxString, kMaxStringRuns);
  } else {
    strings = extractStrings(bytes, ctx.maxString, kMaxStringRuns);
  }
  // Only a view: head or strings owns the text and must stay unchanged until the searches below
  // are done.
  const std::string_view searched = head ? std::string_view(head->decoded.text) : std::string_view(strings.text);
  ctx.check();

  networkIndicators net = extractNetwork(searched, kMaxIndicators);
  suspiciousFamilies families = head ? findSuspicious(ctx, head->sc) : findSuspicious(ctx, searched);
  Fact embedded = findEmbedded(bytes, info.type);
  Fact pathGroup = pathSignals(path, info.type);
  Fact signature = signatureFacts(results.table, info.type);
  // Reads the table, pathGroup, embedded and the family ids together, so it has to run before the
  // moves into doc further down.
  Fact heuristics = buildHeuristics(results.table, pathGroup, embedded, families.ids, info.type, net.urls, net.domains);

  // Stays null for other formats, and also for an OOXML file whose ZIP parse failed, because the
  // table then holds null instead of an object.
  Fact ooxml;
  if (info.type == "ooxml")
    if (const Fact* zip = results.table.get("zip"); zip && zip->isObject()) ooxml = ooxmlGroup(*zip);

  Fact doc = Fact::object();
  doc.set("ooxml", std::move(ooxml));
  // Must precede fileGroup, which adds these counts to those of the remaining bytes.
  out.headCounts = rangeCounts(ctx.counts, bytes.substr(0, std::min(bytes.size(), kHeadBytes)));
  doc.set("file", fileGroup(ctx.counts, bytes, out.headCounts, size, sha256, path, info, results));
  // Reads pathGroup, which is moved into the document two statements later.
  doc.set("format", formatGroup(info, pathGroup));
  doc.set("strings", stringsGroup(strings.count, net, std::move(families.families)));
  doc.set("path", std::move(pathGroup));
  doc.set("embedded", std::move(embedded));
  doc.set("signature", std::move(signature));
  doc.set("heuristics", std::move(heuristics));
  // Parser groups enter the document in the order of kParserKeys, whatever order they ran in. A
  // failed parser's null is carried over, and a key that is not in the table gets no member.
  for (std::string_view key : kParserKeys)
    for (auto& [k, group] : results.table.asObject())
      if (k == key) doc.set(key, std::move(group));

  out.facts = std::move(doc);
  // Moving the shared pointer leaves the scriptText where it is, so the script model gets the same
  // decoded head without decoding it again.
  out.script = std::move(head);
  return out;
}

}  // namespace engine
