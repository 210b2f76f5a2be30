/*
 * Pins the make-up of the built-in rule catalogue, so that a change to the rules has to be matched
 * by a change here. One test loads the engine and checks its rule count and version; the other
 * parses the rules document itself, tallies severities, id families and weights, and sends each
 * rule's match expression through a recursive walker. The walker's tallies build up over the whole
 * catalogue and are compared only after the last rule.
 */
#include "internal/engine/builtin_rules.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_state.h"
#include "internal/engine/extract.h"
#include "internal/engine/parse_script.h"
#include "internal/engine/pipeline.h"
#include "internal/engine/script_indicators.h"

namespace engine {
namespace {

TEST(BuiltinRules, LoadAllActive) {
  std::optional<Engine> e = NewRulesOnly();
  // Stops the test here on failure, since the lines below dereference the optional.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ActiveRules(), 105u);
  EXPECT_TRUE(e->InactiveRules().empty());
  EXPECT_EQ(e->RulesVersion(), "2026.11.18");
  EXPECT_EQ(NewDefault()->ScriptModelMode(), "report");  // the built-in script model reports
}

// Walks a match expression, counting what the catalogue's make-up promises.
struct makeUp {
  std::map<std::string, int> leafOps;
  std::set<std::string> indicators;
  std::set<std::string> families;
  std::set<std::string> facts;

  // The family id a quantifier body tests: its own "id" leaf or one under its "all".
  void familyOf(const base::json::Value& body) {
    if (const base::json::Value* all = body.find("all")) {
      for (const auto& leaf : all->array())
        if (leaf.find("fact") && leaf.find("fact")->text() == "id") families.insert(leaf.find("eq")->text());
      // A body with "all" keeps its tests inside that list, so there is no "eq" of its own to read
      // below.
      return;
    }
    families.insert(body.find("eq")->text());
  }

  // Descends through arrays and objects alike; a scalar ends the recursion. An object with a
  // "fact" member is a leaf and is tallied before its members are walked.
  void walk(const base::json::Value& v) {
    using Type = base::json::Value::Type;
    if (v.type() == Type::Array) {
      for (const auto& x : v.array()) walk(x);
      return;
    }
    if (v.type() != Type::Object) return;
    const base::json::Value* fact = v.find("fact");
    if (fact) {
      facts.insert(fact->text());
      if (fact->text() == "script.indicatorIds") indicators.insert(v.find("includes")->text());
      // A leaf on this fact must use the "any" quantifier, as its body is dereferenced unchecked.
      if (fact->text() == "strings.suspiciousFamilies") familyOf(*v.find("any"));
      for (const auto& [k, _] : v.object())
        if (k != "fact") ++leafOps[k];
    }
    for (const auto& [k, member] : v.object()) walk(member);
  }
};

TEST(BuiltinRules, MakeUp) {
  auto doc = base::json::Parse(builtinRulesDocument());
  ASSERT_TRUE(doc);
  const auto& rules = doc->find("rules")->array();
  ASSERT_EQ(rules.size(), 105u);
  std::map<std::string, int> severities, families;
  makeUp m;
  int topAny = 0;
  for (const auto& r : rules) {
    const std::string id = r.find("id")->text();
    const std::string severity = r.find("severity")->text();
    const int weight = std::stoi(r.find("weight")->text());
    ++severities[severity];
    // The family lies between a five-character prefix and the next dash: if that dash is at offset
    // 7, the length is 7 - 5 = 2, as for "PE".
    ++families[id.substr(5, id.find('-', 5) - 5)];
    EXPECT_GE(weight, 6) << id;
    EXPECT_LE(weight, 60) << id;
    if (severity == "critical") {
      EXPECT_GE(weight, 40) << id;
    }
    if (r.find("match")->find("any")) ++topAny;
    m.walk(*r.find("match"));
  }
  // Both tallies count each rule once, so each must add up to 105: here 6 + 68 + 23 + 8.
  EXPECT_EQ(severities, (std::map<std::string, int>{{"critical", 6}, {"high", 68}, {"medium", 23}, {"low", 8}}));
  EXPECT_EQ(families, (std::map<std::string, int>{{"SCRIPT", 40}, {"PE", 16}, {"MACHO", 8}, {"ELF", 8}, {"DOC", 8},
                                                  {"PDF", 7}, {"PATH", 4}, {"STR", 3}, {"ARCHIVE", 3}, {"BIN", 3},
                                                  {"NET", 2}, {"WEB", 2}, {"UNSIGNED", 1}}));
  EXPECT_EQ(topAny, 2);
  for (const char* unused : {"matches", "exists", "ne", "includesCI", "allItems", "none", "lengthLte"})
    EXPECT_EQ(m.leafOps.count(unused), 0u) << unused;

  std::set<std::string> notNamed;
  for (std::string_view id : builtinIndicatorIds())
    if (!m.indicators.contains(std::string(id))) notNamed.emplace(id);
  // Compared exactly: a new indicator that no rule names fails, and so does a rule that starts
  // naming one of these four.
  EXPECT_EQ(notNamed, (std::set<std::string>{"autoexec-macro", "anti-analysis", "macos-credential-prompt", "linux-lotl"}));
  // "ransom-note" is tested for two distinct phrases: one phrase alone, in a file with no other
  // suspicious strings, is no ransom note.
  EXPECT_EQ(m.families, (std::set<std::string>{"anti-analysis", "kernel-thread-masquerade", "systemd-unit-embedded",
                                               "self-exe-reference", "cron-schedule", "cron-target", "cryptominer",
                                               "browser-credential-store", "crypto-wallet", "busybox-reference",
                                               "download-chmod", "ransom-note"}));
}

}  // namespace
}  // namespace engine
