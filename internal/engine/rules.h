// The rules document: indicator rules as data, validated as a whole (one
// error lists every problem) and compiled rule by rule. A rule that names
// facts the engine does not produce, or a pattern RE2 cannot take, is set
// aside as inactive instead of refusing the document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/engine/expr.h"
#include "internal/engine/facts_value.h"

namespace engine {

struct compiledRule {
  std::string id;
  std::string title;
  std::string severity;
  int weight = 0;  // 1..100
  std::vector<std::string> tags;
  expr match;
};

struct InactiveRule {
  std::string ID;
  std::string Reason;
  // The facts the schema lacks; empty when the reason is a pattern.
  std::vector<std::string> Facts;
};

struct loadedRules {
  std::vector<compiledRule> rules;  // active rules, in document order
  std::vector<InactiveRule> inactive;
  std::string version;
};

inline constexpr size_t kMaxRulesDocument = 4 << 20;

base::Result<loadedRules> loadRules(std::string_view document);

// Problems of one rule object (empty when valid), in field order.
std::vector<std::string> validateRule(const Fact& rule);
// Problems of an expression at a nesting depth counted from 0 at the rule's match.
std::vector<std::string> validateExpr(const Fact& value, int depth);

// Fact texts of the expression whose schema path the facts schema lacks,
// each once, in order.
std::vector<std::string> missingFacts(const expr& node, std::string_view prefix);
// The facts schema's spelling of a node's fact: 'pe.sections[0].entropy'
// and 'entropy' under the prefix 'pe.sections[]' both give 'pe.sections[].entropy'.
std::string schemaPath(const expr& node, std::string_view prefix);
// Pattern shapes known for catastrophic backtracking: a quantified group
// that holds a quantifier or an alternation, ".*" twice in a row, or two
// quantified classes in a row. Searched in the source, before translation.
bool isPotentiallyUnsafeRegex(std::string_view source);
// A "matches" leaf anywhere in the expression whose pattern did not compile.
bool badRegex(const expr& node);

}  // namespace engine
