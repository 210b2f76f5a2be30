// The static file analyser: the bytes of one file become a Result (verdict,
// score, detections, notes) within fixed limits and a time-out.
//
// An Engine is an immutable, cheap-to-copy handle. Any number of analyses may
// run on one engine at once, from any number of threads; a caller whose rules
// or models change builds a new engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/engine/engine_types.h"

namespace engine {

struct engineState;
struct InactiveRule;

// Bytes that can be read at any offset, the way a file can.
class ByteSource {
 public:
  enum class readStatus { ok, endOfData, failed };
  struct readResult {
    size_t count = 0;
    readStatus status = readStatus::ok;  // a short read comes with endOfData or failed
  };
  virtual ~ByteSource() = default;
  virtual readResult ReadAt(std::span<char> buffer, int64_t offset) const = 0;
};

// A source over bytes already in memory.
std::shared_ptr<const ByteSource> MemorySource(std::string bytes);

class Engine {
 public:
  const std::string& RulesVersion() const;
  size_t ActiveRules() const;
  const std::vector<InactiveRule>& InactiveRules() const;
  // The file model's id; empty without one.
  std::string MLModel() const;
  // "off" without a script model, else "report" or "enforce".
  std::string ScriptModelMode() const;
  // A copy with the script model's mode: "off", "enforce", or "report" for any other text.
  Engine WithScriptModel(std::string_view mode) const;

  // Opens path safely (no symbolic links, regular files only) and analyses it.
  Result AnalyzeFile(const std::string& path, Limits limits) const;
  // Analyses size bytes of source under name, the path the facts report.
  Result Analyze(std::shared_ptr<const ByteSource> source, int64_t size, std::string name, Limits limits) const;

  explicit Engine(std::shared_ptr<const engineState> state) : state_(std::move(state)) {}
  const engineState& state() const { return *state_; }

 private:
  std::shared_ptr<const engineState> state_;
};

// An engine over a rules document: no package indicators, no models.
base::Result<Engine> New(std::string_view rules);
// The package indicators (indicators.json; none when absent) are compiled first.
base::Result<Engine> NewWithIndicators(std::string_view rules, std::optional<std::string_view> indicators);
// A definitions package's engine; absent model bytes take the built-in models.
base::Result<Engine> NewFromParts(std::string_view rules, std::optional<std::string_view> indicators,
                                  std::optional<std::string_view> fileModel,
                                  std::optional<std::string_view> scriptModel);
// The built-in rules and models, script model in "report" mode.
base::Result<Engine> NewDefault();
// The built-in rules alone, or none when they do not load.
std::optional<Engine> NewRulesOnly();

// "rule id: indicator" for every script indicator a rules document names
// that is neither built in nor among extraIds, once per rule and indicator.
base::Result<std::vector<std::string>> UnknownIndicators(std::string_view rules,
                                                         std::span<const std::string> extraIds);

}  // namespace engine
