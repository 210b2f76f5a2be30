// Match expressions of indicator rules: compiled once per rules document into
// an immutable tree, then evaluated against the facts document of each file.
//
// An expression is a combinator ("all", "any" or "not"), a quantifier
// ("any", "allItems" or "none") over the elements of a list fact, or a leaf
// that compares one fact with one of 13 operators. A true expression also
// yields the facts that made it true.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"
#include "internal/engine/js_value.h"
#include "internal/engine/jsregex.h"

namespace engine {

enum class exprKind { kAll = 0, kAny = 1, kNegation = 2, kQuantifier = 3, kLeaf = 4 };

// The operators of a leaf, in the order that decides which one a leaf uses;
// leafOp numbers them in the same order, so that evaluation compares no text.
inline constexpr std::string_view kLeafOperators[] = {
    "eq", "ne", "gt", "gte", "lt", "lte", "includes", "includesCI", "in", "matches", "exists", "lengthGte", "lengthLte",
};
enum class leafOp {
  kEq, kNe, kGt, kGte, kLt, kLte, kIncludes, kIncludesCI, kIn, kMatches, kExists, kLengthGte, kLengthLte,
  kNone,  // the object names no operator
};
static_assert(static_cast<size_t>(leafOp::kNone) == std::size(kLeafOperators));

inline constexpr std::string_view kQuantifiers[] = {"any", "allItems", "none"};
enum class quantifierOp { kAny, kAllItems, kNone };  // in the order of kQuantifiers
static_assert(static_cast<size_t>(quantifierOp::kNone) + 1 == std::size(kQuantifiers));

// Where an object member was found the last time a key was looked up: the
// objects one path reaches are built by the same code, their keys in the
// same order, so the next lookup usually finds the key there at once. Only a
// guess, checked on every use; any thread may read and replace it.
class memberSlot {
 public:
  memberSlot() = default;
  memberSlot(const memberSlot& other) : at_(other.load()) {}
  memberSlot& operator=(const memberSlot& other) {
    store(other.load());
    return *this;
  }
  uint32_t load() const { return at_.load(std::memory_order_relaxed); }
  void store(uint32_t at) const { at_.store(at, std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint32_t> at_{0};
};

// One piece of a fact path, such as 'sections[2][0]'.
struct segment {
  std::string key;
  std::vector<int64_t> indexes;
  memberSlot slot;  // of key in the objects the path reaches
};

struct expr {
  exprKind kind = exprKind::kLeaf;
  std::vector<expr> children;  // "all" and "any"
  // Leaf and quantifier: the fact as the rule wrote it and its parsed path.
  std::string fact;
  bool rootRel = false;  // began with "$root." or "$."
  std::vector<segment> path;
  bool valid = false;  // every piece of the path parsed
  // Leaf: the operator, none when the object names none; quantifier: which one.
  leafOp op = leafOp::kNone;
  quantifierOp quantifier = quantifierOp::kAny;
  Fact expected;                      // leaf operand
  std::shared_ptr<const expr> inner;  // "not" and quantifiers
  // "matches" leaf: the compiled pattern, or the error that kept it from compiling.
  std::optional<jsRe> regex;
  std::string regexErr;
};


// Compiles an expression object that passed validation (see rules.h).
expr compileExpr(const Fact& object);
expr compileList(exprKind kind, const FactList& items);
// Fills fact, rootRel, valid and path from a fact text.
void compilePath(expr& node, std::string_view fact);

// The value of a node's fact, read from root or current.
jsValue resolve(const expr& node, const Fact& root, const Fact& current);
// A member of an object, or the "length" of a list or text.
jsValue property(const Fact* value, std::string_view key);
// The member of an object named by seg.key, or null. The object's keys are
// distinct (as Fact::set and the JSON reader keep them), so the member found
// at seg's slot is the one a scan from the start would find.
const Fact* memberOf(const Fact& object, const segment& seg);

struct evalResult {
  bool matched = false;
  std::vector<evidence> entries;  // the facts that made it true
};

// prefix is the path of the list element a quantifier is examining, empty at the top.
evalResult evaluateExpr(const expr& node, const Fact& root, const Fact& current, std::string_view prefix);
// Whether evaluateExpr would match, without gathering the evidence.
bool exprHolds(const expr& node, const Fact& root, const Fact& current);
bool compareLeaf(const expr& leaf, const Fact* value);

}  // namespace engine
