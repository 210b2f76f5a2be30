/*
 * Combines the weights of detections into one score and verdict, then adjusts that judgement in
 * place. scoreDetections builds it; mergeFindings and the two model functions add detections and
 * can raise score and verdict but not lower them. finalizeJudgement belongs last: it applies the
 * floors to the final verdict and cuts the detection list from the back, which relies on the
 * weight order that mergeFindings and applyModel restore and scoreDetections leaves to its caller.
 */
#include "internal/engine/score.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "internal/base/gofmt.h"
#include "internal/engine/heuristics.h"
#include "internal/engine/path_facts.h"
#include "internal/engine/redact.h"

namespace engine {
namespace {

constexpr size_t kMemberLabelUnits = 120;

int64_t roundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

// The weight is the rounded percentage, so 0.91234 gives 91. It only places the detection in the
// sorted list, as applyModel does not combine the weights again.
Detection modelDetection(std::string id, std::string title, const MLScore& ml, bool critical) {
  Detection d;
  d.ID = std::move(id);
  d.Title = std::move(title);
  d.Severity = critical ? "critical" : "high";
  d.Weight = roundHalfAway(100 * ml.Probability);
  d.Tags = {"ml"};
  d.Evidence.push_back("probabilidad " + base::Fixed(ml.Probability, 4) + " (umbral sospechoso " +
                       base::Fixed(ml.Suspicious, 4) + ", malicioso " + base::Fixed(ml.Malicious, 4) + ")");
  d.Evidence.push_back("modelo " + ml.Model);
  if (!ml.Top.empty()) {
    std::string top;
    for (const std::string& name : ml.Top) top += (top.empty() ? "" : ", ") + name;
    d.Evidence.push_back("rasgos que más pesaron: " + top);
  }
  return d;
}

void applyModel(judgement& j, const MLScore& ml, std::string_view path, bool enforce, std::string id,
                std::string title) {
  // An empty level leaves the whole judgement untouched, whatever the probability.
  if (ml.Level.empty()) return;
  const bool levelMalicious = ml.Level == kMalicious;
  j.detections.push_back(modelDetection(std::move(id), std::move(title), ml, levelMalicious && enforce));
  sortDetections(j.detections);

  std::string proposal = j.verdict;
  // An alert of either level on an already suspicious file proposes malicious; a suspicious level
  // alone lifts clean or unknown by one step.
  if (levelMalicious || j.verdict == kSuspicious)
    proposal = kMalicious;
  else if (j.verdict == kClean || j.verdict == kUnknown)
    proposal = kSuspicious;
  // Without other suspicion the model cannot call a system file malicious: a clean /etc/x with a
  // malicious level ends as suspicious.
  if (proposal == kMalicious &&
      (!enforce || (j.verdict != kSuspicious && j.verdict != kMalicious && SystemFile(path))))
    proposal = kSuspicious;
  if (verdictRank(j.verdict) < verdictRank(proposal) || j.verdict == kUnknown) j.verdict = proposal;

  int64_t modelScore = roundHalfAway(100 * ml.Probability);
  // 44 stays just under the 45 from which scoreDetections can answer malicious.
  if (!enforce) modelScore = std::min<int64_t>(modelScore, 44);
  j.score = std::max(j.score, modelScore);
}

}  // namespace

void sortDetections(std::vector<Detection>& detections) {
  std::stable_sort(detections.begin(), detections.end(), [](const Detection& a, const Detection& b) {
    if (a.Weight != b.Weight) return a.Weight > b.Weight;
    return a.ID < b.ID;
  });
}

judgement scoreDetections(std::vector<Detection> detections) {
  judgement j;
  j.detections = std::move(detections);
  if (j.detections.empty()) return j;
  // p is the chance that no detection is right: two weights of 60 leave 0.4 * 0.4 = 0.16, so the
  // score is 84.
  double p = 1;
  int high = 0;
  int critical = 0;
  for (const Detection& d : j.detections) {
    const int64_t w = std::clamp<int64_t>(d.Weight, 1, 100);
    p *= 1 - static_cast<double>(w) / 100;
    if (d.Severity == "high") ++high;
    if (d.Severity == "critical") ++critical;
  }
  int64_t s = roundHalfAway((1 - p) * 100);
  const int severe = high + critical;
  // Severity bounds the sum: a lone high of 20 rises to 32, while two lows of 50, worth 75
  // together, are held at 45.
  if (severe >= 1) s = std::max<int64_t>(s, 32);
  if (critical >= 1) s = std::max<int64_t>(s, 40);
  if (severe == 0) s = std::min<int64_t>(s, 45);
  j.score = std::clamp<int64_t>(s, 0, 100);
  // From 45 up it takes two severe detections, from 80 one is enough: highs of 30 and 25 give 48
  // and malicious, a lone high of 60 stays suspicious.
  if (s >= 80 || (s >= 45 && (high >= 2 || (critical >= 1 && severe >= 2))))
    j.verdict = kMalicious;
  else if (severe >= 1 || s >= 30)
    j.verdict = kSuspicious;
  else
    j.verdict = kClean;
  return j;
}

void mergeFindings(judgement& file, const std::vector<finding>& findings) {
  std::set<std::string, std::less<>> seen;
  for (const Detection& d : file.detections) seen.insert(d.ID);
  for (const finding& f : findings) {
    const std::string label = redactText(f.name, kMemberLabelUnits);
    for (const Detection& d : f.detections) {
      // IDs enter the set as they are met, so the first member with an ID supplies its evidence
      // and later ones are dropped.
      if (!seen.insert(d.ID).second) continue;
      Detection copy = d;
      for (std::string& line : copy.Evidence) line = "miembro " + label + ": " + line;
      file.detections.push_back(std::move(copy));
    }
  }
  sortDetections(file.detections);
  // The archive is as bad as its worst member: the highest verdict and the
  // highest score among the findings count, not only the first finding's.
  for (const finding& f : findings) {
    file.score = std::max(file.score, f.score);
    if (verdictRank(f.verdict) > verdictRank(file.verdict)) file.verdict = f.verdict;
  }
}

// Absent entries count as no failure, so a document without parseErrors or parseIncomplete passes.
bool parsedWhole(const Fact& facts) {
  const Fact* errors = member(facts.get("file"), "parseErrors");
  if (errors && errors->isList() && !errors->asList().empty()) return false;
  return !factTruth(member(facts.get("heuristics"), "parseIncomplete"));
}

bool factsComplete(const Fact& facts) {
  const Fact* type = member(facts.get("file"), "type");
  return type && type->isString() && type->asString() != kUnknown && parsedWhole(facts);
}

void finalizeJudgement(judgement& j, bool complete) {
  // Only clean is withdrawn; a suspicious or malicious verdict stands on what was seen, even if
  // the analysis was partial.
  if (!complete && j.verdict == kClean) j.verdict = kUnknown;
  if (j.verdict == kMalicious) j.score = std::max<int64_t>(j.score, 45);
  if (j.verdict == kSuspicious) j.score = std::max<int64_t>(j.score, 30);
  if (j.detections.size() > kMaxDetections) j.detections.resize(kMaxDetections);
}

void applyScriptML(judgement& j, const MLScore& ml, std::string_view path, bool enforce) {
  applyModel(j, ml, path, enforce, "SVHE-ML-SCRIPT", "Clasificador de scripts por su forma");
}

void applyML(judgement& j, const MLScore& ml, std::string_view path) {
  applyModel(j, ml, path, true, "SVHE-ML", "Clasificador de aprendizaje automático");
}

// Unknown shares rank 0 with clean, so an unknown member never changes the archive's verdict.
int verdictRank(std::string_view verdict) {
  if (verdict == kSuspicious) return 1;
  if (verdict == kMalicious) return 2;
  return 0;
}

}  // namespace engine
