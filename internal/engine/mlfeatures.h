// The file feature vector ("svml-features-1"): 574 named values that the file
// model reads, computed from a file's facts, its bytes as the analysis read
// them, and the script language the script parser found. The names and their
// order are a format: every file model lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/byte_stats.h"
#include "internal/engine/facts_value.h"
#include "internal/engine/mlvector.h"

namespace engine {

// Never fails; a group whose facts are absent contributes zeros. Pure: any
// number of threads may call it at once.
mlVector mlFeatures(const Fact& facts, std::string_view data, std::string_view scriptLanguage);
// The same from the counts of data's head (headHistogram), for a caller that has them.
mlVector mlFeatures(const Fact& facts, const byteCounts& headCounts, std::string_view scriptLanguage);

// mlFeatures(facts, headCounts, scriptLanguage).values, without spelling the
// names: what the file model scores.
std::vector<double> mlFeatureValues(const Fact& facts, const byteCounts& headCounts, std::string_view scriptLanguage);

// The 574 names, in vector order, the same for every input.
const std::vector<std::string>& MLFeatureNames();
size_t MLFeatureCount();

// The text after each path's last "/"; one entry per path.
std::vector<std::string> libraryNames(const std::vector<std::string>& paths);

}  // namespace engine
