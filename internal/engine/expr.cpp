/*
 * Turns a rule's condition, given as a Fact object, into a tree of expr nodes and evaluates that
 * tree against a document of facts. compileExpr recurses through combinators, negation and
 * quantifiers down to leaves, splitting fact paths and preparing regexes once. Evaluation walks
 * the tree: resolve finds the value a path names, compareLeaf tests it, and evaluateNode combines
 * the answers. exprHolds returns just the truth, while evaluateExpr runs the same walk and also
 * gathers evidence. Evaluation leaves the tree's meaning alone but updates the slot hint in its
 * path segments.
 */
#include "internal/engine/expr.h"

#include <charconv>
#include <limits>
#include <unordered_set>

#include "internal/base/unicode.h"
#include "internal/engine/truncate_units.h"

namespace engine {

namespace {

// Evidence kept per combinator or quantifier.
constexpr size_t kMaxEvidence = 12;
// A "matches" leaf reads at most this many UTF-16 units of a text.
constexpr size_t kMatchUnits = 4096;

// Parses 'key[1][2]' into seg; false when the piece is not of that shape.
bool parsePiece(std::string_view piece, segment& seg) {
  size_t keyEnd = piece.find_first_of("[]");
  // A piece needs a key before its brackets: "a[0][12]" gives key "a" and indexes 0 and 12, while
  // "[0]" is refused.
  if (keyEnd == 0) return false;
  seg.key = std::string(piece.substr(0, keyEnd));
  size_t pos = keyEnd == std::string_view::npos ? piece.size() : keyEnd;
  while (pos < piece.size()) {
    if (piece[pos] != '[') return false;
    size_t start = ++pos;
    while (pos < piece.size() && piece[pos] >= '0' && piece[pos] <= '9') ++pos;
    // Refuses "a[]", "a[1" and "a[-1]": at least one digit and a closing bracket are required.
    if (pos == start || pos == piece.size() || piece[pos] != ']') return false;
    int64_t index = 0;
    auto [end, ec] = std::from_chars(piece.data() + start, piece.data() + pos, index);
    // An index beyond any list still has to read as one.
    if (ec == std::errc::result_out_of_range) index = std::numeric_limits<int32_t>::max();
    seg.indexes.push_back(index);
    ++pos;
  }
  return true;
}

// A pattern goes through two steps that can fail, translation from JavaScript syntax and
// compilation. Either failure leaves regex empty and its message in regexErr, so compileExpr still
// returns a node, and compareLeaf treats that leaf as not matching.
void compileMatches(expr& node, const Fact& object) {
  if (!node.expected.isString()) return;
  const Fact* flags = object.get("flags");
  std::string_view flagText = flags != nullptr && flags->isString() ? std::string_view(flags->asString()) : "";
  auto translated = translateJSRegex(node.expected.asString(), flagText);
  if (!translated) {
    node.regexErr = translated.error().message();
    return;
  }
  auto compiled = compileRE2(*translated);
  if (!compiled) {
    node.regexErr = compiled.error().message();
    return;
  }
  node.regex = std::move(*compiled);
}

// The first occurrence of each path (entries without a path always stay),
// at most kMaxEvidence entries.
std::vector<evidence> reduceEvidence(std::vector<evidence> entries) {
  if (entries.size() <= 1) return entries;
  std::vector<evidence> kept;
  std::unordered_set<std::string> seen;
  for (auto& e : entries) {
    if (kept.size() == kMaxEvidence) break;
    // The insert both tests and records the path, so the earliest entry for a path wins and later
    // ones don't use up the cap.
    if (!e.path.empty() && !seen.insert(e.path).second) continue;
    kept.push_back(std::move(e));
  }
  return kept;
}

// Prefix "files[2]" and fact "name" give "files[2].name"; without a prefix the fact stands alone,
// with no leading dot.
std::string joinPath(std::string_view prefix, std::string_view fact) {
  if (prefix.empty()) return std::string(fact);
  std::string path(prefix);
  path += '.';
  path += fact;
  return path;
}

// Elements of a list, or UTF-16 units of a text.
std::optional<double> lengthOf(const Fact* v) {
  if (v == nullptr) return std::nullopt;
  if (v->isList()) return static_cast<double>(v->asList().size());
  if (v->isString()) return static_cast<double>(base::UTF16Length(v->asString()));
  return std::nullopt;
}

}  // namespace

// Children keep the order of the list, which matters because evaluation stops at the first child
// that decides the outcome.
expr compileList(exprKind kind, const FactList& items) {
  expr node;
  node.kind = kind;
  node.children.reserve(items.size());
  for (const Fact& item : items) node.children.push_back(compileExpr(item));
  return node;
}

// The order of the checks is the precedence: all, any, not, a quantifier, then a leaf. Keys beside
// the winning one are ignored, and a combinator whose value has the wrong type is passed over, so
// {"all": 5, "any": [...]} compiles as any.
expr compileExpr(const Fact& object) {
  if (const Fact* all = object.get("all"); all != nullptr && all->isList())
    return compileList(exprKind::kAll, all->asList());
  if (const Fact* any = object.get("any"); any != nullptr && any->isList())
    return compileList(exprKind::kAny, any->asList());
  if (const Fact* inner = object.get("not"); inner != nullptr && inner->isObject()) {
    expr node;
    node.kind = exprKind::kNegation;
    node.inner = std::make_shared<const expr>(compileExpr(*inner));
    return node;
  }

  expr node;
  const Fact* fact = object.get("fact");
  // A missing or non-text fact compiles to an empty path, which resolves to the current value
  // itself. That lets a condition inside a quantifier test list elements that are plain texts or
  // numbers.
  compilePath(node, fact != nullptr && fact->isString() ? std::string_view(fact->asString()) : "");
  for (size_t q = 0; q < std::size(kQuantifiers); ++q) {
    if (const Fact* inner = object.get(kQuantifiers[q])) {
      node.kind = exprKind::kQuantifier;
      // The table index becomes the enum value, so kQuantifiers and quantifierOp must stay in the
      // same order; kLeafOperators and leafOp are tied the same way below.
      node.quantifier = static_cast<quantifierOp>(q);
      node.inner = std::make_shared<const expr>(compileExpr(*inner));
      return node;
    }
  }
  node.kind = exprKind::kLeaf;
  // With several operators in one object, the earliest in kLeafOperators is used, whatever their
  // order in the object.
  for (size_t o = 0; o < std::size(kLeafOperators); ++o) {
    if (const Fact* operand = object.get(kLeafOperators[o])) {
      node.op = static_cast<leafOp>(o);
      node.expected = *operand;
      break;
    }
  }
  if (node.op == leafOp::kMatches) compileMatches(node, object);
  return node;
}

// Splits "$root.a.b[1]" into a root-relative path with segments a and b[1]. node.fact keeps the
// full text, prefix included, because evidence paths are built from it.
void compilePath(expr& node, std::string_view fact) {
  node.fact = std::string(fact);
  node.rootRel = false;
  if (fact.starts_with("$root.")) {
    node.rootRel = true;
    fact.remove_prefix(6);
  } else if (fact.starts_with("$.")) {
    node.rootRel = true;
    fact.remove_prefix(2);
  }
  node.path.clear();
  node.valid = true;
  while (!fact.empty()) {
    size_t dot = fact.find('.');
    std::string_view piece = fact.substr(0, dot);
    fact = dot == std::string_view::npos ? std::string_view() : fact.substr(dot + 1);
    // Empty pieces are skipped, so "a..b" reads like "a.b".
    if (piece.empty()) continue;
    segment seg;
    if (!parsePiece(piece, seg)) {
      // Segments parsed before the bad piece stay in path, so valid must be checked before path is
      // walked, as resolve does.
      node.valid = false;
      return;
    }
    node.path.push_back(std::move(seg));
  }
}

// A member or length read as JavaScript would. An object's own "length" member is returned as it
// is; for lists and texts the length is computed, so the result has to own it.
jsValue property(const Fact* value, std::string_view key) {
  if (value == nullptr) return jsValue();
  if (value->isObject()) {
    const Fact* member = value->get(key);
    return member != nullptr ? jsValue::borrow(*member) : jsValue();
  }
  if (key == "length" && value->isList()) return jsValue::own(Fact(value->asList().size()));
  if (key == "length" && value->isString()) return jsValue::own(Fact(base::UTF16Length(value->asString())));
  return jsValue();
}

// Tries the position where this key was last found before scanning, since objects of one list
// often share a layout. The key is compared even on a guess, so a stale slot costs a scan and not
// a wrong member. The caller must pass an object.
const Fact* memberOf(const Fact& object, const segment& seg) {
  const FactObject& members = object.asObject();
  if (const uint32_t guess = seg.slot.load(); guess < members.size() && members[guess].first == seg.key)
    return &members[guess].second;
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != seg.key) continue;
    seg.slot.store(static_cast<uint32_t>(i));
    return &members[i].second;
  }
  return nullptr;
}

// A borrowed result points into root or current, so both must outlive it. A missing member, an
// invalid path or an index out of range all end in an empty jsValue.
jsValue resolve(const expr& node, const Fact& root, const Fact& current) {
  if (!node.valid) return jsValue();
  // Walks borrowed facts; only a length is a value of its own, and nothing
  // can be read from a number, so a length is the end of any path that reaches it.
  const Fact* v = node.rootRel ? &root : &current;
  for (size_t k = 0; k < node.path.size(); ++k) {
    const segment& seg = node.path[k];
    if (v->isNull()) return jsValue();
    // Only the last segment, without indexes, may name a property of a non-object: "name.length"
    // works on a text, "name.length.x" and "name.length[0]" find nothing.
    if (!v->isObject()) return k + 1 == node.path.size() && seg.indexes.empty() ? property(v, seg.key) : jsValue();
    v = memberOf(*v, seg);
    if (v == nullptr) return jsValue();
    for (int64_t index : seg.indexes) {
      if (!v->isList() || index < 0 || static_cast<uint64_t>(index) >= v->asList().size()) return jsValue();
      v = &v->asList()[static_cast<size_t>(index)];
    }
  }
  return jsValue::borrow(*v);
}

// v is null when the path found nothing, so each operator has to cope with that.
bool compareLeaf(const expr& leaf, const Fact* v) {
  const Fact* e = &leaf.expected;
  switch (leaf.op) {
    case leafOp::kEq:
      return strictEqual(v, e);
    case leafOp::kNe:
      return !strictEqual(v, e);
    case leafOp::kGt:
    case leafOp::kGte:
    case leafOp::kLt:
    case leafOp::kLte: {
      std::optional<double> a = numeric(v), b = numeric(e);
      // When either side has no numeric reading, all four orderings are false; a failed kGt
      // therefore doesn't imply kLte.
      if (!a || !b) return false;
      if (leaf.op == leafOp::kGt) return *a > *b;
      if (leaf.op == leafOp::kGte) return *a >= *b;
      if (leaf.op == leafOp::kLt) return *a < *b;
      return *a <= *b;
    }
    case leafOp::kIncludes:
      return includes(v, e, false);
    case leafOp::kIncludesCI:
      return includes(v, e, true);
    case leafOp::kIn:
      if (!e->isList()) return false;
      for (const Fact& item : e->asList())
        if (strictEqual(&item, v)) return true;
      return false;
    case leafOp::kMatches:
      return v != nullptr && v->isString() && leaf.regex && leaf.regex->test(truncateUnits(v->asString(), kMatchUnits));
    case leafOp::kExists:
      // The operand picks the question: a truthy one asks for presence, a falsy one for absence.
      return truthy(e) ? v != nullptr : v == nullptr;
    case leafOp::kLengthGte:
    case leafOp::kLengthLte: {
      std::optional<double> n = lengthOf(v);
      if (!n) return false;
      double limit = toNumber(e);
      return leaf.op == leafOp::kLengthGte ? *n >= limit : *n <= limit;
    }
    case leafOp::kNone:
      break;
  }
  return false;
}

namespace {

// evaluateExpr, and with cite false the same truth without its evidence:
// rules are asked first whether they hold, and only those that do gather it.
evalResult evaluateNode(const expr& node, const Fact& root, const Fact& current, std::string_view prefix, bool cite);

// Makes each element the current value in turn, with root unchanged. A missing value or a non-list
// fails every quantifier, kNone included, whereas an empty list satisfies kAllItems and kNone but
// not kAny.
evalResult evaluateItems(const expr& node, const Fact& root, const Fact& current, std::string_view prefix,
                         bool cite) {
  jsValue value = resolve(node, root, current);
  const Fact* v = value.get();
  if (v == nullptr || !v->isList() || node.inner == nullptr) return {};
  const FactList& items = v->asList();
  const std::string base = cite ? joinPath(prefix, node.fact) : std::string();
  std::vector<evidence> gathered;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string elementPath = cite ? base + "[" + std::to_string(i) + "]" : std::string();
    evalResult r = evaluateNode(*node.inner, root, items[i], elementPath, cite);
    if (node.quantifier == quantifierOp::kAny && r.matched) {
      // Only the first matching element is cited, so this evidence is just cut to the cap.
      if (r.entries.size() > kMaxEvidence) r.entries.resize(kMaxEvidence);
      return r;
    }
    if (node.quantifier == quantifierOp::kAllItems) {
      if (!r.matched) return {};
      for (auto& e : r.entries) gathered.push_back(std::move(e));
    }
    if (node.quantifier == quantifierOp::kNone && r.matched) return {};
  }
  if (node.quantifier == quantifierOp::kAllItems) return {true, reduceEvidence(std::move(gathered))};
  // Nothing matched, so there is nothing to cite.
  if (node.quantifier == quantifierOp::kNone) return {true, {}};
  return {};
}

// Stops at the first child that settles a combinator. A failed kAll drops what its earlier
// children gathered; with no children, kAll holds and kAny does not.
evalResult evaluateNode(const expr& node, const Fact& root, const Fact& current, std::string_view prefix, bool cite) {
  switch (node.kind) {
    case exprKind::kAll: {
      std::vector<evidence> gathered;
      for (const expr& child : node.children) {
        evalResult r = evaluateNode(child, root, current, prefix, cite);
        if (!r.matched) return {};
        for (auto& e : r.entries) gathered.push_back(std::move(e));
      }
      return {true, reduceEvidence(std::move(gathered))};
    }
    case exprKind::kAny:
      for (const expr& child : node.children) {
        evalResult r = evaluateNode(child, root, current, prefix, cite);
        if (r.matched) return {true, reduceEvidence(std::move(r.entries))};
      }
      return {};
    case exprKind::kNegation:
      // Evidence of a negated condition is never used, so the inner node is evaluated without
      // citing. A negation with no inner node holds.
      return {node.inner == nullptr || !evaluateNode(*node.inner, root, current, prefix, false).matched, {}};
    case exprKind::kQuantifier:
      return evaluateItems(node, root, current, prefix, cite);
    case exprKind::kLeaf:
      break;
  }

  // value must stay in scope while v is used, since v may point to a length that value owns.
  jsValue value = resolve(node, root, current);
  const Fact* v = value.get();
  if (!compareLeaf(node, v)) return {};
  if (!cite) return {true, {}};
  // The path is spelled out for a leaf that holds only.
  std::string path = joinPath(prefix, node.fact);
  // The length, not the list, is what a length rule cited.
  if (v != nullptr && v->isList() && (node.op == leafOp::kLengthGte || node.op == leafOp::kLengthLte))
    return {true, {{std::move(path), jsValue::own(Fact(v->asList().size()))}}};
  return {true, {{std::move(path), evidenceValue(v)}}};
}

}  // namespace

// prefix is put in front of the evidence paths, joined by a dot when not empty.
evalResult evaluateExpr(const expr& node, const Fact& root, const Fact& current, std::string_view prefix) {
  return evaluateNode(node, root, current, prefix, true);
}

// Runs the same walk as evaluateExpr, so the two agree on the truth, but builds no paths or
// evidence.
bool exprHolds(const expr& node, const Fact& root, const Fact& current) {
  return evaluateNode(node, root, current, "", false).matched;
}

}  // namespace engine
