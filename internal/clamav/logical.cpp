// Logical signatures (.ldb): a block of file conditions, an expression over
// sub-signature counts and the sub-signatures, hex or PCRE. A line is filed
// whole or not at all.
#include "internal/clamav/logical.h"

#include <array>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/clamav/builder.h"
#include "internal/clamav/expr.h"
#include "internal/clamav/pcre.h"

namespace clamav {

namespace {

// "a" or "a-b", each an optionally signed decimal.
bool parseBounds(std::string_view value, int64_t& min, int64_t& max) {
  // For example, "-5--2" splits at index 2 into -5 and -2.
  size_t dash = value.find('-', 1);  // a leading "-" is the sign of a
  if (dash == std::string_view::npos) {
    if (!parseInt64(value, min)) return false;
    max = min;
    return true;
  }
  return parseInt64(value.substr(0, dash), min) && parseInt64(value.substr(dash + 1), max);
}

// The sizes of some tables, to cut them back to.
template <class... T>
class tableMark {
 public:
  // Takes the sizes at construction and holds the tables by reference, so a mark must not outlive
  // them. Rolling back drops the rows added since.
  explicit tableMark(table<T>&... tables) : tables_(tables...), sizes_{tables.size()...} {}
  void rollBack() {
    [this]<size_t... I>(std::index_sequence<I...>) {
      (std::get<I>(tables_).resize(sizes_[I]), ...);
    }(std::index_sequence_for<T...>{});
  }

 private:
  std::tuple<table<T>&...> tables_;
  std::array<size_t, sizeof...(T)> sizes_;
};

// Every table that compiling a body sub-signature adds to.
auto markBodyTables(DB& db) {
  // A table missing from this list would keep the rows of a refused line.
  return tableMark(db.patterns, db.segments, db.progs, db.anchors4, db.anchors4i, db.anchors2, db.anchors2i);
}

}  // namespace

// One unknown key or unreadable value refuses the whole block. Conditions not named keep the
// defaults of targetBlock, and a repeated key overwrites the earlier value. Engine is accepted
// with its value unread, even without a colon.
base::Result<targetBlock> parseTargetBlock(std::string_view text) {
  targetBlock block;
  for (std::string_view item : base::Split(text, ',')) {
    size_t colon = item.find(':');
    std::string_view key = item.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
    bool hasValue = colon != std::string_view::npos;
    bool ok;
    if (key == "Engine") ok = true;
    else if (key == "Target") ok = hasValue && parseInt64(value, block.target);
    else if (key == "FileSize") ok = hasValue && parseBounds(value, block.sizeMin, block.sizeMax);
    else if (key == "EntryPoint") ok = hasValue && parseBounds(value, block.epMin, block.epMax);
    else if (key == "NumberOfSections") ok = hasValue && parseBounds(value, block.sectionsMin, block.sectionsMax);
    else ok = false;
    if (!ok) return std::unexpected(errUnsupportedSyntax());
  }
  return block;
}

// Everything checked before the mark is taken leaves no rows behind. After it, body sub-signatures
// go straight into the tables and are cut back on refusal, while PCRE data waits in local buffers
// until the last sub-signature has been accepted.
void Builder::logicalLine(std::string_view line) {
  DB& db = *db_;
  auto fields = base::Split(line, ';');
  // Sub-signature numbers are stored in 16 bits.
  if (fields.size() < 4 || fields.size() - 3 > 0xFFFF) return db.Stats.skip(kSkipLdbMalformed);
  auto block = parseTargetBlock(fields[1]);
  if (!block) return db.Stats.skip(kSkipLdbBlock);
  if (!supportedTarget(block->target)) return db.Stats.skip(kSkipLdbTarget);
  // The name, block and expression come first: "a;Target:0;0&1;4142;4344" has five fields and so
  // two sub-signatures.
  uint32_t subs = static_cast<uint32_t>(fields.size() - 3);
  auto expr = compileExpr(fields[2], subs);
  if (!expr) return db.Stats.skip(kSkipLdbExpr);

  auto bodyTables = markBodyTables(db);
  const uint32_t firstPattern = static_cast<uint32_t>(db.patterns.size());
  // Patterns and PCRE records carry this number before the logical record exists, so that record
  // must be the next one pushed. A refused line pushes none, and the next line reuses the number.
  const uint32_t index = static_cast<uint32_t>(db.logicals.size());
  // The mark does not cover the tables these three are meant for, so they are staged rather than
  // rolled back.
  std::vector<pcreRecord> stagedRecords;
  std::vector<uint32_t> stagedWords;
  std::string stagedSrc;

  auto refuse = [&](const char* reason) {
    bodyTables.rollBack();
    db.Stats.skip(reason);
  };

  for (uint32_t j = 0; j < subs; ++j) {
    std::string_view subsig = fields[3 + j];
    // A slash anywhere makes it a PCRE, and the whole text, with any offset before it, is left to
    // parsePCRE.
    bool isPCRE = subsig.find('/') != std::string_view::npos;
    offset where;
    std::string_view bodyPart = subsig;
    size_t colon = subsig.find(':');
    // A doubled colon starts the modifiers, not a body: "4142::i" has no offset, while "0:4142::i"
    // has the offset "0" and the body part "4142::i".
    if (colon != std::string_view::npos && subsig.substr(colon, 2) != "::" && !isPCRE) {
      auto parsed = parseOffset(subsig.substr(0, colon));
      if (!parsed) return refuse(kSkipLdbOffset);
      where = *parsed;
      bodyPart = subsig.substr(colon + 1);
    }
    std::string_view body = bodyPart;
    bool ascii = false, wide = false, noCase = false;
    if (size_t mods = bodyPart.find("::"); mods != std::string_view::npos) {
      body = bodyPart.substr(0, mods);
      for (char m : bodyPart.substr(mods + 2)) {
        if (m == 'a') ascii = true;
        else if (m == 'w') wide = true;
        else if (m == 'i') noCase = true;
        else return refuse(kSkipLdbModifier);
      }
    }
    if (isPCRE) {
      auto pcre = parsePCRE(subsig);
      if (!pcre) return refuse(kSkipLdbPCRE);
      auto trigger = compileExpr(pcre->trigger, subs);
      if (!trigger) return refuse(kSkipLdbPCRE);
      // Positions are computed as if the staged data were already appended: with 100 words in
      // db.exprs and 7 staged, this trigger starts at 107.
      stagedRecords.push_back(pcreRecord{
          .logical = index,
          .sub = static_cast<uint16_t>(j),
          .flags = static_cast<uint8_t>(pcre->anchored ? kPCREAnchored : 0),
          .offset = pcre->offset,
          .expr = static_cast<uint32_t>(db.exprs.size() + stagedWords.size()),
          .exprLen = static_cast<uint32_t>(trigger->size()),
          .src = static_cast<uint32_t>(db.pcreSrc.size() + stagedSrc.size()),
          .srcLen = static_cast<uint32_t>(pcre->expr.size())});
      stagedWords.insert(stagedWords.end(), trigger->begin(), trigger->end());
      stagedSrc += pcre->expr;
      continue;
    }
    if (body.find_first_of("#$") != std::string_view::npos) return refuse(kSkipLdbByteCompare);
    uint8_t flags = kPatternSubSig | (noCase ? kPatternNoCase : 0);
    uint8_t target = static_cast<uint8_t>(block->target);
    // Each form is filed as a pattern of its own under the same sub-signature number. Asking for
    // ascii alone gives the same single form as asking for nothing.
    std::vector<bool> forms;  // wide request of each form, in filing order
    if (wide && ascii) forms = {false, true};
    else if (wide) forms = {true};
    else forms = {false};
    for (bool w : forms) {
      if (!addPattern(body, target, where, index, static_cast<uint16_t>(j), flags, w)) return refuse(kSkipLdbSyntax);
    }
  }

  // Nothing can be refused from here on. The staged data must go in before anything else is added
  // to these tables, or the positions stored in the PCRE records would be off.
  db.exprs.append(stagedWords);
  db.pcreSrc.append(stagedSrc);
  db.pcres.append(stagedRecords);
  // Names are outside the mark too, so the name is added only once the line is accepted.
  uint32_t name = db.names.add(fields[0]);
  db.logicals.push_back(logical{.name = name,
                                .block = *block,
                                .first = firstPattern,
                                .subs = static_cast<uint16_t>(subs),
                                .expr = static_cast<uint32_t>(db.exprs.size()),
                                .exprLen = static_cast<uint32_t>(expr->size())});
  // Must follow the push above, which took the end of db.exprs as the start of this expression.
  db.exprs.append(*expr);
  ++db.Stats.Logical;
}

}  // namespace clamav
