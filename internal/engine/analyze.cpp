/*
 * Turns the bytes of a source into a verdict in one pass over the source. readBounded fills a
 * buffer window by window while the hash and block counts take each window; analyze then extracts
 * facts, evaluates the rules on them, merges in the findings from members and the model scores,
 * and finalizes the judgement. Failures before the rules run return a failure result, while later
 * shortfalls only mark the result partial. One cancel flag is polled by the read loop and passed
 * on to extraction through scanCtx.
 */
#include <algorithm>
#include <set>

#include "internal/base/hash.h"
#include "internal/engine/block_counts.h"
#include "internal/engine/engine_state.h"
#include "internal/engine/extract.h"
#include "internal/engine/heuristics.h"
#include "internal/engine/members.h"
#include "internal/engine/pipeline.h"

namespace engine {
namespace {

// Small enough to stay in a core's own cache between the read and the passes
// that follow it.
constexpr size_t kReadWindow = size_t{256} << 10;

class memorySource : public ByteSource {
 public:
  explicit memorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  // A read that reaches the end returns its bytes together with endOfData only if the buffer was
  // not filled: of 10 bytes at offset 4, a buffer of 8 gets 6 and endOfData, a buffer of 6 gets 6
  // and ok.
  readResult ReadAt(std::span<char> buffer, int64_t offset) const override {
    // Tested before the cast below, which would turn a negative offset into a huge one and report
    // endOfData.
    if (offset < 0) return {0, readStatus::failed};
    if (static_cast<uint64_t>(offset) >= bytes_.size()) return {0, readStatus::endOfData};
    const size_t n = std::min(buffer.size(), bytes_.size() - static_cast<size_t>(offset));
    std::copy_n(bytes_.data() + offset, n, buffer.data());
    return {n, n < buffer.size() ? readStatus::endOfData : readStatus::ok};
  }

 private:
  std::string bytes_;
};

// A missing group, a missing key and a value that is not a string all give "", so callers compare
// the result without further tests.
std::string textFact(const Fact& facts, std::string_view group, std::string_view key) {
  const Fact* v = member(facts.get(group), key);
  return v && v->isString() ? v->asString() : "";
}

}  // namespace

std::shared_ptr<const ByteSource> MemorySource(std::string bytes) {
  return std::make_shared<memorySource>(std::move(bytes));
}

Result Engine::Analyze(std::shared_ptr<const ByteSource> source, int64_t size, std::string name,
                       Limits limits) const {
  return analyzeBounded(*this, std::move(source), size, std::move(name), nullptr, withDefaults(limits));
}

// n must not be negative, since it is cast to an unsigned size; analyze rejects such sizes first.
// With n of 0 nothing is read and the buffer is empty.
base::Result<readBuffer> readBounded(const std::atomic<bool>& cancel, const ByteSource& source, int64_t n,
                                     const readFn& each) {
  const auto want = static_cast<size_t>(n);
  // A source shorter than it claims costs little: memory that is never read
  // into is never taken from the system.
  readBuffer buffer(want);
  size_t count = 0;
  while (count < want) {
    // Polled between reads, so a read already under way finishes before cancellation takes effect.
    if (cancel.load()) return base::Fail("tiempo agotado");
    // Each read fills one window, which the caller's passes see while it is
    // still in the cache.
    const size_t window = std::min(want - count, kReadWindow);
    const ByteSource::readResult r =
        source.ReadAt(std::span<char>(buffer.data() + count, window), static_cast<int64_t>(count));
    // A source that reports more than it was asked for must not push count past the buffer.
    const size_t got = std::min(r.count, window);
    if (each && got > 0) each(std::string_view(buffer.data() + count, got));
    count += got;
    // Comes before the status tests: a source may deliver the last wanted byte along with
    // endOfData, and that is a success.
    if (count >= want) break;
    if (r.status == ByteSource::readStatus::endOfData) return base::Fail("fin inesperado de los datos");
    if (r.status == ByteSource::readStatus::failed) return base::Fail("error de lectura");
    // An ok status with no bytes would otherwise repeat the same read forever.
    if (r.count == 0) return base::Fail("la lectura no avanza");
  }
  buffer.setSize(count);
  return buffer;
}

judgement evaluate(const std::vector<compiledRule>& rules, const Fact& facts) {
  std::vector<Detection> found;
  for (const compiledRule& rule : rules) {
    // Nearly every rule fails: its evidence is gathered only once it holds.
    if (!exprHolds(rule.match, facts, facts)) continue;
    evalResult r = evaluateExpr(rule.match, facts, facts, "");
    found.push_back(Detection{rule.id, rule.title, rule.severity, rule.weight, formatEvidence(facts, r.entries),
                              rule.tags});
  }
  sortDetections(found);
  return scoreDetections(std::move(found));
}

Result analyze(const Engine& engine, const std::shared_ptr<std::atomic<bool>>& cancel, const ByteSource& source,
               int64_t size, const std::string& name, const recheckFn& recheck, const Limits& limits) {
  if (size < 0) return failureResult(std::string(notes::kInvalidSize));
  const int64_t n = std::min(size, limits.MaxBytes);
  // A digest of a prefix would not identify the input, so a size over MaxBytes leaves the hash
  // empty and the result partial.
  const bool whole = n == size;
  // The hash and the byte counts are taken as the bytes arrive.
  base::Hasher hasher(base::HashKind::SHA256);
  blockCounts counts;
  base::Result<readBuffer> read = readBounded(*cancel, source, n, [&](std::string_view window) {
    if (whole) hasher.Update(window);
    counts.append(window);
  });
  if (!read) return failureResult(std::string(notes::kReadFailed));
  // Runs after the last read and before any facts are drawn, so bytes mixed from two states of the
  // source are never judged.
  if (recheck)
    if (std::optional<std::string> changed = recheck()) return failureResult(std::move(*changed));
  const std::string_view bytes = read->view();
  // The counts recognise ranges by address, so the buffer held by read must stay in place while
  // ctx is in use.
  counts.bind(bytes);
  const std::string sha = whole ? hasher.HexDigest() : "";

  const engineState& state = engine.state();
  scanCtx ctx;
  ctx.extra = state.extra;
  ctx.cancel = cancel;
  ctx.counts = &counts;
  ctx.maxSection = limits.MaxSectionBytes;
  ctx.maxString = limits.MaxStringBytes;

  extracted ex;
  try {
    ex = extractFacts(ctx, bytes, size, sha, name);
  } catch (const deadlineExceeded&) {
    // Needs its own handler ahead of the catch-all, which would report a timeout as incomplete.
    // Both keep the hash already computed.
    return failureResult(std::string(notes::kTimedOut), sha);
  } catch (...) {
    return failureResult(std::string(notes::kIncomplete), sha);
  }

  // Shared with walkMembers, so members are judged by the same rules as the input itself.
  const ruleEvaluator rules = [&state](const Fact& facts) { return evaluate(state.rules, facts); };
  judgement j = rules(ex.facts);
  const walkResult walk = walkMembers(ctx, bytes, ex, rules);
  mergeFindings(j, walk.findings);

  Result result;
  result.FileType = textFact(ex.facts, "file", "type");
  // Modes other than "off" score the script and record the result; only "enforce" passes true to
  // applyScriptML.
  if (result.FileType == "script" && state.scriptML && state.scriptMode != "off") {
    result.ScriptML = state.scriptML->score({ex.facts, bytes, "", ex.headCounts, ex.script.get()});
    applyScriptML(j, *result.ScriptML, name, state.scriptMode == "enforce");
  }
  static const std::set<std::string, std::less<>> kModelTypes = {"pe", "elf", "macho", "script"};
  if (kModelTypes.contains(result.FileType) && state.ml) {
    result.ML = state.ml->score({ex.facts, bytes, ex.mlLanguage, ex.headCounts});
    applyML(j, *result.ML, name);
  }

  // All three must hold: the facts are complete, the walk finished and the input was not cut at
  // MaxBytes.
  const bool complete = factsComplete(ex.facts) && walk.complete() && whole;
  finalizeJudgement(j, complete);
  result.Verdict = std::move(j.verdict);
  result.Score = j.score;
  result.Detections = std::move(j.detections);
  result.SHA256 = sha;
  result.Partial = !complete;
  if (!whole) result.Notes.emplace_back(notes::kOverReadLimit);
  // Unlike a timeout during extraction, an interrupted walk keeps the judgement reached so far and
  // adds a note.
  if (walk.interrupted) result.Notes.emplace_back(notes::kTimedOut);
  return result;
}

}  // namespace engine
