/*
 * Assembles engines from a rules document, optional package indicators and optional models, and
 * answers the accessors from the assembled state. The constructors build on one another: New loads
 * the rules, and the richer ones copy the state of the engine they got from a simpler one, fill in
 * more fields and wrap the copy in a new Engine. State is written only before it is wrapped, so
 * handles can share it. The first step that fails ends the construction with its error.
 * UnknownIndicators stands apart: it walks the parsed JSON of a rules document and builds no
 * engine.
 */
#include "internal/engine/engine.h"

#include <algorithm>
#include <set>

#include "internal/base/json.h"
#include "internal/engine/builtin_rules.h"
#include "internal/engine/engine_state.h"
#include "internal/engine/script_indicators.h"

namespace engine {
namespace {

// A definitions package names its model files; no file means the built-in model.
base::Result<modelPtr> modelOrBuiltin(std::optional<std::string_view> bytes, modelPtr builtin,
                                      base::Result<modelPtr> (*load)(std::string_view)) {
  // Absent and empty differ: an empty but present view still goes to load. The built-in may itself
  // be null, which counts as success without a model.
  if (!bytes) return builtin;
  return load(*bytes);
}

// Keys of the rules document are matched without regard to case, as every
// JSON read of the system does; the exact spelling wins.
const base::json::Value* memberFold(const base::json::Value& object, std::string_view key) {
  if (object.type() != base::json::Value::Type::Object) return nullptr;
  if (const base::json::Value* exact = object.find(key)) return exact;
  const base::json::Value* found = nullptr;
  // There is no break, so among several keys that differ only in case the last one iterated wins.
  for (const auto& [k, v] : object.object())
    if (base::json::EqualFold(k, key)) found = &v;
  return found;
}

// Walks the whole match tree without knowing its operators, so a condition is found under "all",
// "not" or any other key, at any depth.
void collectUnknown(const base::json::Value& v, const std::set<std::string, std::less<>>& known,
                    std::set<std::string, std::less<>>& seen, const std::string& ruleId,
                    std::vector<std::string>& out) {
  using Type = base::json::Value::Type;
  if (v.type() == Type::Array) {
    for (const auto& item : v.array()) collectUnknown(item, known, seen, ruleId, out);
    return;
  }
  if (v.type() != Type::Object) return;
  const base::json::Value* fact = v.find("fact");
  const base::json::Value* includes = v.find("includes");
  if (fact && includes && fact->type() == Type::String && fact->text() == "script.indicatorIds" &&
      includes->type() == Type::String && !known.contains(includes->text())) {
    std::string line = ruleId + ": " + includes->text();
    // insert copies the line into seen, so it can still be moved into out afterwards.
    if (seen.insert(line).second) out.push_back(std::move(line));
  }
  for (const auto& [key, member] : v.object()) collectUnknown(member, known, seen, ruleId, out);
}

}  // namespace

Limits DefaultLimits() { return {kDefaultMaxBytes, kDefaultMaxSectionBytes, kDefaultMaxStringBytes, kDefaultTimeout}; }

// Zero and negative both mean "not set": {-1, 0, 5, -3 ns} keeps only the 5 for MaxStringBytes.
Limits withDefaults(Limits limits) {
  const Limits d = DefaultLimits();
  if (limits.MaxBytes <= 0) limits.MaxBytes = d.MaxBytes;
  if (limits.MaxSectionBytes <= 0) limits.MaxSectionBytes = d.MaxSectionBytes;
  if (limits.MaxStringBytes <= 0) limits.MaxStringBytes = d.MaxStringBytes;
  if (limits.Timeout <= std::chrono::nanoseconds::zero()) limits.Timeout = d.Timeout;
  return limits;
}

// Fields other than the hash and the note keep the defaults of Result.
Result failureResult(std::string note, std::string sha256) {
  Result r;
  r.SHA256 = std::move(sha256);
  r.Notes.push_back(std::move(note));
  return r;
}

const std::string& Engine::RulesVersion() const { return state_->version; }
size_t Engine::ActiveRules() const { return state_->rules.size(); }
const std::vector<InactiveRule>& Engine::InactiveRules() const { return state_->inactive; }
std::string Engine::MLModel() const { return state_->ml ? state_->ml->id() : ""; }
// Without a script model the stored mode is ignored: after New it still holds "report", yet the
// answer is "off".
std::string Engine::ScriptModelMode() const { return state_->scriptML ? state_->scriptMode : "off"; }

// Changes a copy, so this engine and the analyses running on it keep their mode; the copy shares
// the models and indicators through their pointers.
Engine Engine::WithScriptModel(std::string_view mode) const {
  auto copy = std::make_shared<engineState>(*state_);
  // The comparison is exact, so a misspelt mode such as "Enforce" cannot turn enforcing on.
  copy->scriptMode = mode == "off" || mode == "enforce" ? std::string(mode) : "report";
  return Engine(std::move(copy));
}

base::Result<Engine> New(std::string_view rules) {
  base::Result<loadedRules> loaded = loadRules(rules);
  if (!loaded) return std::unexpected(loaded.error());
  auto state = std::make_shared<engineState>();
  state->rules = std::move(loaded->rules);
  state->inactive = std::move(loaded->inactive);
  state->version = std::move(loaded->version);
  // An empty list rather than null, which the states copied from this one inherit.
  state->extra = std::make_shared<const std::vector<extraIndicator>>();
  return Engine(std::move(state));
}

base::Result<Engine> NewWithIndicators(std::string_view rules, std::optional<std::string_view> indicators) {
  auto extra = compileIndicators(indicators, builtinIndicatorIds());
  if (!extra) return std::unexpected(extra.error());
  base::Result<Engine> e = New(rules);
  if (!e) return e;
  // The state behind an Engine is const and may be shared, so the indicators go into a copy.
  auto state = std::make_shared<engineState>(e->state());
  state->extra = std::make_shared<const std::vector<extraIndicator>>(std::move(*extra));
  return Engine(std::move(state));
}

base::Result<Engine> NewFromParts(std::string_view rules, std::optional<std::string_view> indicators,
                                  std::optional<std::string_view> fileModel,
                                  std::optional<std::string_view> scriptModel) {
  base::Result<Engine> e = NewWithIndicators(rules, indicators);
  if (!e) return e;
  // Arguments are evaluated first, so the built-in model is loaded even when the package brings
  // its own.
  auto ml = modelOrBuiltin(fileModel, builtinFileModel(), loadFileModel);
  if (!ml) return std::unexpected(ml.error());
  auto scriptML = modelOrBuiltin(scriptModel, builtinScriptModel(), loadScriptModel);
  if (!scriptML) return std::unexpected(scriptML.error());
  auto state = std::make_shared<engineState>(e->state());
  state->ml = std::move(*ml);
  state->scriptML = std::move(*scriptML);
  state->scriptMode = "report";
  return Engine(std::move(state));
}

base::Result<Engine> NewDefault() {
  base::Result<Engine> e = New(builtinRulesDocument());
  if (!e) return e;
  auto state = std::make_shared<engineState>(e->state());
  // Either built-in may be null; the engine is still returned and reports no such model.
  state->ml = builtinFileModel();
  state->scriptML = builtinScriptModel();
  state->scriptMode = "report";
  return Engine(std::move(state));
}

std::optional<Engine> NewRulesOnly() {
  base::Result<Engine> e = New(builtinRulesDocument());
  if (!e) return std::nullopt;
  return std::move(*e);
}

base::Result<std::vector<std::string>> UnknownIndicators(std::string_view rules,
                                                         std::span<const std::string> extraIds) {
  using Type = base::json::Value::Type;
  base::Result<base::json::Value> doc = base::json::Parse(rules);
  if (!doc) return std::unexpected(doc.error());
  if (doc->type() != Type::Object) return base::Fail("el archivo de reglas no es un objeto JSON");
  std::set<std::string, std::less<>> known(extraIds.begin(), extraIds.end());
  for (std::string_view id : builtinIndicatorIds()) known.emplace(id);

  std::vector<std::string> out;
  // Keyed by the whole "id: indicator" text, so two rules that share an id
  // still list an indicator once.
  std::set<std::string, std::less<>> seen;
  const base::json::Value* list = memberFold(*doc, "rules");
  // A document without rules names no indicators, so the answer is an empty list, not an error.
  if (!list || list->isNull()) return out;
  if (list->type() != Type::Array) return base::Fail("el campo rules de las reglas no es una lista");
  for (const base::json::Value& rule : list->array()) {
    if (rule.isNull()) continue;
    if (rule.type() != Type::Object) return base::Fail("una regla no es un objeto JSON");
    std::string id;
    // A rule with no id, or a null one, is still searched; its lines then start with ": ".
    if (const base::json::Value* v = memberFold(rule, "id"); v && !v->isNull()) {
      if (v->type() != Type::String) return base::Fail("el id de una regla no es un texto");
      id = v->text();
    }
    if (const base::json::Value* match = memberFold(rule, "match")) collectUnknown(*match, known, seen, id, out);
  }
  return out;
}

}  // namespace engine
