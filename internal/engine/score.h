// How detections become a score from 0 to 100 and a verdict, how the
// findings of archive members join the file's own, and the last rules that
// tie the verdict to what the analysis could see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/engine_types.h"
#include "internal/engine/facts_value.h"

namespace engine {

// Detections with the score and verdict they add up to.
struct judgement {
  std::vector<Detection> detections;
  int64_t score = 0;
  std::string verdict{kClean};
};

// One archive member whose verdict is not "clean".
struct finding {
  std::string name;  // the member's path text
  int64_t score = 0;
  std::string verdict;
  std::vector<Detection> detections;
};

inline constexpr size_t kMaxDetections = 64;

// Stable: weight descending, equal weights by ID in byte order.
void sortDetections(std::vector<Detection>& detections);

// Score and verdict of a list of detections (weights clamped to 1..100,
// combined as independent probabilities, bounded by the severities present).
judgement scoreDetections(std::vector<Detection> detections);

// Adds each member detection whose ID is new, its evidence labelled with the
// member's name, and raises score and verdict to the highest of the findings.
void mergeFindings(judgement& file, const std::vector<finding>& findings);

// No parser failed and none reported an incomplete parse.
bool parsedWhole(const Fact& facts);
// parsedWhole, and the type is known; the caller adds what only it knows
// (member walk, whole file read).
bool factsComplete(const Fact& facts);

// The last rules of an analysis: an incomplete "clean" becomes "unknown",
// the score is raised to the verdict's floor, detections are capped at 64.
void finalizeJudgement(judgement& j, bool complete);

// The effect of a model's score on the judgement. enforce false keeps the
// model from making a file "malicious" and bounds its score below 45.
void applyScriptML(judgement& j, const MLScore& ml, std::string_view path, bool enforce);
// The file model: applyScriptML's rule with its own detection, always enforcing.
void applyML(judgement& j, const MLScore& ml, std::string_view path);

}  // namespace engine
