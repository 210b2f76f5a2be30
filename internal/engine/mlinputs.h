// The model inputs of one file, exactly as an analysis with the default
// limits computes them: for training and checking models outside the agent.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace engine {

struct MLInputs {
  std::string type;      // the facts' file type
  std::string language;  // the script parser's language word; empty when it did not run
  // The file vector for the types the file model scores (pe, elf, macho, script).
  std::optional<std::vector<double>> file;
  // The script vector, for scripts only.
  std::optional<std::vector<double>> script;
};

// Analyses path with the built-in rules and stand-in models that record what
// they are given. A file that cannot be analysed gives type "unknown" and no vectors.
MLInputs MLInputsOf(const std::string& path);

}  // namespace engine
