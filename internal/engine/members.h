// The archive-member walk: the members of ZIP, tar and gzip archives are
// judged like files of their own (facts and rules, no models), archives in
// archives are followed to depth 5, and budgets of members and bytes bound
// the whole walk of one analysis.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/extract.h"
#include "internal/engine/format.h"
#include "internal/engine/scan_context.h"
#include "internal/engine/score.h"

namespace engine {

inline constexpr size_t kMemberHeadBytes = 8192;
inline constexpr int64_t kMaxHeadTotal = int64_t{512} << 20;
inline constexpr int64_t kMaxMembersInspected = 1024;
inline constexpr int64_t kMaxMemberTotal = int64_t{64} << 20;
inline constexpr int64_t kMaxMemberBytes = int64_t{16} << 20;
inline constexpr int kMaxMemberDepth = 5;

// A member's first bytes and the format judged from them and its inner name.
struct memberHead {
  std::string bytes;  // at most the first 8 KiB
  formatInfo format;
};

// One member as the walk sees it.
struct memberSource {
  std::string name;
  bool hasName = false;    // false for a gzip payload
  std::string innerName;   // judges the format and labels the facts
  bool encrypted = false;
  std::function<std::optional<memberHead>()> head;             // nullopt when it cannot be read
  std::function<std::optional<std::string>(int64_t)> read;     // the whole content within a limit
  // The size the archive declares: a read within a smaller limit fails at once.
  int64_t declaredSize = 0;
  // Members of one archive with the same range read the same bytes the same
  // way: the number of that range within the archive, or -1 when no other
  // member can share it.
  int64_t range = -1;
};

// The work a walk did, for tests that bound it.
struct memberWork {
  // ZIP heads read and judged; entries naming one local header share them.
  int64_t zipHeadReads = 0;
  int64_t zipFormatJudgements = 0;
};

// The members of the archive record of ex, preferring zip, then tar, then gzip.
// The sources read from archive and ex, which must outlive them; the sources
// of one archive share state and are used on one thread. work, when given,
// must outlive them too.
std::vector<memberSource> memberSources(const scanCtx& ctx, std::string_view archive, const extracted& ex,
                                        memberWork* work = nullptr);

// The name a gzip payload had before compression, from the archive's path.
std::string withoutGzipSuffix(std::string_view path);

struct walkResult {
  int64_t inspected = 0;
  int64_t inert = 0;
  int64_t duplicates = 0;
  int64_t skipped = 0;
  int64_t unreadable = 0;
  bool depthLimited = false;
  bool interrupted = false;
  std::vector<finding> findings;  // score descending, then by name

  bool complete() const { return skipped == 0 && unreadable == 0 && !depthLimited && !interrupted; }
};

// The rules of the engine over one facts document.
using ruleEvaluator = std::function<judgement(const Fact& facts)>;

// Raises nothing but what the evaluator raises besides deadlineExceeded,
// which ends the walk with interrupted set.
walkResult walkMembers(const scanCtx& ctx, std::string_view bytes, const extracted& ex, const ruleEvaluator& rules,
                       memberWork* work = nullptr);

struct memberResult {
  extracted ex;
  std::string sha;
  std::string typ;
  bool incomplete = false;
  std::optional<finding> found;
};

// Facts and rules of one member's bytes, whose SHA-256 (lower-case
// hexadecimal) the walk took first to know repeats.
memberResult analyzeMember(const scanCtx& ctx, std::string_view bytes, std::string sha, std::string_view innerName,
                           const ruleEvaluator& rules);

// Case-blind order (Unicode lower case); of two names equal but for case,
// the one greater byte by byte first, so lower case precedes upper case.
bool localeLess(std::string_view a, std::string_view b);

}  // namespace engine
