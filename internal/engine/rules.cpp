/*
 * Turns a rules document into compiled rules in two passes over one parsed Fact tree. The first
 * checks the members and expression of each rule and gathers messages; a single message refuses
 * the whole document. The second compiles the rules, and because it reads required members without
 * testing them it must follow a first pass that found nothing. Each compiled expression is then
 * walked for facts the schema lacks and for patterns without a compiled form, which decides
 * between the active and the inactive list. Validation recurses over raw values, the later walks
 * over compiled nodes.
 */
#include "internal/engine/rules.h"

#include <re2/re2.h>

#include <array>
#include <cmath>
#include <set>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/base/unicode.h"
#include "internal/engine/facts_schema.h"
#include "internal/engine/js_value.h"

namespace engine {

namespace {

// Depth starts at 0, so seven levels pass: six wrappers around a leaf put that leaf at depth 6.
constexpr int kMaxExprDepth = 6;
// This limit and the next count UTF-16 code units, as isText measures them, not bytes.
constexpr size_t kMaxFactUnits = 200;
constexpr size_t kMaxPatternUnits = 200;

const char kReasonMissingFacts[] = "usa hechos no implementados en el motor";
const char kReasonBadRegex[] = "usa una expresión regular no soportada por RE2";

// An absent member arrives as a null pointer and fails like a non-string. Both bounds are
// inclusive, and a character outside the Basic Multilingual Plane counts as two units.
bool isText(const Fact* v, size_t minUnits, size_t maxUnits) {
  if (v == nullptr || !v->isString()) return false;
  size_t units = base::UTF16Length(v->asString());
  return units >= minUnits && units <= maxUnits;
}

// "^SVHE-[A-Z0-9][A-Z0-9-]{1,62}$"
bool isRuleID(const Fact* v) {
  if (v == nullptr || !v->isString()) return false;
  std::string_view id = v->asString();
  if (!id.starts_with("SVHE-")) return false;
  id.remove_prefix(5);
  // One leading character plus 1 to 62 more makes 2 to 63 after the prefix; "SVHE-X" leaves one
  // and fails.
  if (id.size() < 2 || id.size() > 63) return false;
  auto upperOrDigit = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The leading character cannot be a hyphen: "SVHE--9" fails while "SVHE-9-" passes.
  if (!upperOrDigit(id[0])) return false;
  for (char c : id.substr(1))
    if (!upperOrDigit(c) && c != '-') return false;
  return true;
}

bool isSeverity(const Fact* v) {
  static const std::set<std::string, std::less<>> kSeverities = {"info", "low", "medium", "high", "critical"};
  return v != nullptr && v->isString() && kSeverities.contains(v->asString());
}

bool isWeight(const Fact* v) {
  if (v == nullptr || !v->isNumber()) return false;
  double w = v->asNumber();
  // Wholeness is judged by value: 10.0 passes, 12.5 truncates to 12 and fails. The range also
  // keeps the later cast to int exact.
  return std::isfinite(w) && std::trunc(w) == w && w >= 1 && w <= 100;
}

// An absolute http:// or https:// address with a host and no blanks or
// control characters.
bool isWebAddress(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("http://")) {
    rest = s.substr(7);
  } else if (s.starts_with("https://")) {
    rest = s.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.find_first_of("/?#") == 0) return false;
  // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
  // fail the 0x20 test.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// Absent and null pass; otherwise a list whose every element passes ok.
template <class Pred>
bool optionalListOf(const Fact* v, Pred ok) {
  if (v == nullptr || v->isNull()) return true;
  if (!v->isList()) return false;
  for (const Fact& item : v->asList())
    if (!ok(item)) return false;
  return true;
}

// Order and repetition of the letters do not matter, and a text without letters passes.
bool isFlagLetters(std::string_view flags, std::string_view allowed) {
  return flags.find_first_not_of(allowed) == std::string_view::npos;
}

// Walks depth first and appends repeats too, which missingFacts drops afterwards. The prefix is
// the schema path of the list item being described; combinators and negations hand it on
// unchanged.
void missingFactsInto(const expr& node, std::string_view prefix, std::vector<std::string>& out) {
  switch (node.kind) {
    case exprKind::kAll:
    case exprKind::kAny:
      for (const expr& child : node.children) missingFactsInto(child, prefix, out);
      return;
    case exprKind::kNegation:
      if (node.inner) missingFactsInto(*node.inner, prefix, out);
      return;
    case exprKind::kQuantifier:
    case exprKind::kLeaf:
      break;
  }
  std::string p = schemaPath(node, prefix);
  // "pe.sections.length" is known when "pe.sections" is, once the 7 characters of the suffix are
  // cut.
  std::string_view withoutLength = p;
  bool known = isFactPath(p) ||
               (withoutLength.ends_with(".length") && isFactPath(withoutLength.substr(0, withoutLength.size() - 7)));
  // The rule's own spelling is reported, such as "$root.entropy", not the schema path derived from
  // it.
  if (!known) out.push_back(node.fact);
  // Facts inside a quantifier are relative to one item: under "pe.sections", "entropy" is looked
  // up as "pe.sections[].entropy". The walk goes on even when the list itself is unknown.
  if (node.kind == exprKind::kQuantifier && node.inner) missingFactsInto(*node.inner, p + "[]", out);
}

}  // namespace

bool isPotentiallyUnsafeRegex(std::string_view source) {
  // Built once, on the first call. The search is textual: in "(a+)+" the first shape finds one
  // plus inside the group and another after it, while "(a)+" has none inside and passes.
  static const std::array<RE2, 4> kShapes = {
      RE2(R"(\([^)]*[+*][^)]*\)[+*])"),
      RE2(R"(\((?:[^)]*\|[^)]*)\)[+*])"),
      RE2(R"((?:\.\*){2,})"),
      RE2(R"(\[[^\]]*\][+*]\[[^\]]*\][+*])"),
  };
  re2::StringPiece text(source.data(), source.size());
  for (const RE2& shape : kShapes)
    if (RE2::PartialMatch(text, shape)) return true;
  return false;
}

// The first form that fits decides, in the order all, any, not, quantifier, leaf; members that
// belong to a later form go unread.
std::vector<std::string> validateExpr(const Fact& value, int depth) {
  // Tested before anything else, so nesting past the limit gives this one message and ends the
  // recursion.
  if (depth > kMaxExprDepth) return {"expresión demasiado profunda"};
  if (!value.isObject()) return {"match debe ser un objeto"};

  for (std::string_view combinator : {"all", "any"}) {
    const Fact* list = value.get(combinator);
    // "any" is also a quantifier when it stands beside a fact, so a value that is not a list is
    // left for the checks below.
    if (list == nullptr || !list->isList()) continue;
    if (list->asList().empty()) return {std::string(combinator) + " vacío"};
    std::vector<std::string> messages;
    for (const Fact& item : list->asList())
      for (auto& m : validateExpr(item, depth + 1)) messages.push_back(std::move(m));
    // Returning inside the loop means that an "any" list beside an "all" list is not examined.
    return messages;
  }
  // A falsy "not" is no combinator, and the object is read as a leaf.
  if (const Fact* inner = value.get("not"); truthy(inner)) return validateExpr(*inner, depth + 1);

  if (!isText(value.get("fact"), 1, kMaxFactUnits)) return {"fact inválido"};
  for (std::string_view quantifier : kQuantifiers)
    if (const Fact* inner = value.get(quantifier)) return validateExpr(*inner, depth + 1);

  int operators = 0;
  // Presence is what counts, whatever the operator's value.
  for (std::string_view op : kLeafOperators) operators += value.get(op) != nullptr;
  if (operators == 0) return {"falta un operador de comparación"};
  std::vector<std::string> messages;
  // There is no return here, so a bad pattern in the same leaf is reported as well.
  if (operators > 1) messages.emplace_back("solo se permite un operador por hoja");

  if (const Fact* pattern = value.get("matches")) {
    if (!isText(pattern, 0, kMaxPatternUnits)) {
      messages.emplace_back("regex inválida o demasiado larga");
    } else if (isPotentiallyUnsafeRegex(pattern->asString())) {
      messages.emplace_back("regex potencialmente catastrófica");
    }
    const Fact* flags = value.get("flags");
    if (flags != nullptr && !flags->isNull() && (!flags->isString() || !isFlagLetters(flags->asString(), "ims")))
      messages.emplace_back("flags de regex inválidas");
  }
  return messages;
}

std::vector<std::string> validateRule(const Fact& rule) {
  std::vector<std::string> messages;
  if (!isRuleID(rule.get("id"))) messages.emplace_back("id inválido (SVHE-...)");
  if (!isText(rule.get("title"), 3, 160)) messages.emplace_back("title inválido");
  if (!isSeverity(rule.get("severity"))) messages.emplace_back("severity inválida");
  if (!isWeight(rule.get("weight"))) messages.emplace_back("weight debe ser entero 1..100");
  if (const Fact* d = rule.get("description"); d != nullptr && !d->isNull() && !isText(d, 0, 600))
    messages.emplace_back("description inválida");
  if (!optionalListOf(rule.get("tags"), [](const Fact& t) { return isText(&t, 0, 40); }))
    messages.emplace_back("tags inválidas");
  if (!optionalListOf(rule.get("references"), [](const Fact& r) { return r.isString() && isWebAddress(r.asString()); }))
    messages.emplace_back("references inválidas");

  const Fact* match = rule.get("match");
  if (match == nullptr) {
    messages.emplace_back("match debe ser un objeto");
  } else {
    for (auto& m : validateExpr(*match, 0)) messages.push_back(std::move(m));
  }
  return messages;
}

std::string schemaPath(const expr& node, std::string_view prefix) {
  std::string path;
  // A root-relative fact ignores the prefix, even inside a quantifier.
  if (!prefix.empty() && !node.rootRel) path = prefix;
  for (const segment& seg : node.path) {
    if (!path.empty()) path += '.';
    path += seg.key;
    for (size_t i = 0; i < seg.indexes.size(); ++i) path += "[]";
  }
  return path;
}

std::vector<std::string> missingFacts(const expr& node, std::string_view prefix) {
  std::vector<std::string> all;
  missingFactsInto(node, prefix, all);
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  // The set takes its own copy first, so the text can then be moved into the result.
  for (auto& fact : all)
    if (seen.insert(fact).second) unique.push_back(std::move(fact));
  return unique;
}

bool badRegex(const expr& node) {
  if (node.kind == exprKind::kLeaf && node.op == leafOp::kMatches && !node.regex) return true;
  if (node.inner && badRegex(*node.inner)) return true;
  for (const expr& child : node.children)
    if (badRegex(child)) return true;
  return false;
}

namespace {

// Every problem of every rule, in document order.
std::vector<std::string> validateRules(const FactList& rules) {
  std::vector<std::string> messages;
  std::unordered_set<std::string> ids;
  for (size_t j = 0; j < rules.size(); ++j) {
    const Fact& rule = rules[j];
    if (!rule.isObject()) {
      messages.push_back("regla " + std::to_string(j) + ": la regla no es un objeto");
      continue;
    }
    const Fact* idValue = rule.get("id");
    // Rules whose id is absent or not a string share one fallback key, so the second of them is
    // also reported as a duplicate.
    std::string id = idValue != nullptr && idValue->isString() ? idValue->asString() : "";
    for (const auto& m : validateRule(rule)) messages.push_back("regla " + std::to_string(j) + " (" + id + "): " + m);
    if (!ids.insert(id).second) messages.push_back("id duplicado: " + id);
  }
  return messages;
}

// A validated rule, compiled; the match decides whether it is active.
compiledRule compileRule(const Fact& rule) {
  // The members dereferenced below must exist with the right types, which validateRules has
  // established. Description and references are checked there but not kept.
  compiledRule out;
  out.id = rule.get("id")->asString();
  out.weight = static_cast<int>(rule.get("weight")->asNumber());
  out.title = rule.get("title")->asString();
  out.severity = rule.get("severity")->asString();
  out.match = compileExpr(*rule.get("match"));
  if (const Fact* tags = rule.get("tags"); tags != nullptr && tags->isList())
    for (const Fact& tag : tags->asList()) out.tags.push_back(tag.asString());
  return out;
}

}  // namespace

base::Result<loadedRules> loadRules(std::string_view document) {
  if (document.size() > kMaxRulesDocument) return base::Fail("el archivo de reglas supera 4 MiB");
  constexpr std::string_view kNotJSON = "el archivo de reglas no es JSON válido";
  auto parsed = base::json::Parse(document);
  if (!parsed) return base::Fail(base::Error::Wrap(kNotJSON, parsed.error()));
  if (parsed->type() != base::json::Value::Type::Object)
    return base::Fail(base::Error::Wrap(kNotJSON, base::Error("el documento no es un objeto JSON")));
  // The member pointers taken below point into doc, so it has to outlive both passes.
  const Fact doc = factFromJSON(*parsed);

  const Fact* schema = doc.get("schema");
  // A numeric comparison: 1.0 is accepted, the string "1" is not.
  if (schema == nullptr || !schema->isNumber() || schema->asNumber() != 1)
    return base::Fail("schema de reglas no soportado");
  const Fact* rules = doc.get("rules");
  if (rules == nullptr || !rules->isList() || rules->asList().empty())
    return base::Fail("el archivo de reglas no contiene reglas");

  std::vector<std::string> messages = validateRules(rules->asList());
  if (!messages.empty()) {
    std::string joined = "reglas inválidas: ";
    for (size_t i = 0; i < messages.size(); ++i) joined += (i > 0 ? "; " : "") + messages[i];
    return base::Fail(joined);
  }

  loadedRules out;
  for (const Fact& rule : rules->asList()) {
    compiledRule compiled = compileRule(rule);
    // Missing facts are tested first, so a rule that also has an unusable pattern is listed with
    // its facts alone.
    if (auto missing = missingFacts(compiled.match, ""); !missing.empty()) {
      out.inactive.push_back({compiled.id, kReasonMissingFacts, std::move(missing)});
    } else if (badRegex(compiled.match)) {
      out.inactive.push_back({compiled.id, kReasonBadRegex, {}});
    } else {
      out.rules.push_back(std::move(compiled));
    }
  }
  // An absent or null version becomes "1"; other values take their JavaScript string form, so 2.50
  // reads "2.5".
  const Fact* version = doc.get("version");
  out.version = version != nullptr && !version->isNull() ? jsString(version) : "1";
  return out;
}

}  // namespace engine
