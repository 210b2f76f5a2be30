// mlvectors --names | PATH...
//
// Prints the model inputs the engine computes, one JSON line each:
//   --names   {"file": [574 names], "script": [43 names]}
//   PATH...   {"path", "type", "language", "file": [574 numbers] or null,
//              "script": [43 numbers] or null}
// "file" is null for types the file model does not score, "script" for
// anything but scripts. Numbers are written shortest round-trip, so they read
// back as the same 64-bit values.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/engine/mlfeatures.h"
#include "internal/engine/mlinputs.h"
#include "internal/engine/mlscript.h"

namespace {

struct namesLine {
  std::vector<std::string> file;
  std::vector<std::string> script;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field("file", &namesLine::file), field("script", &namesLine::script));
  }
};

struct inputsLine {
  std::string path;
  std::string type;
  std::string language;
  std::optional<std::vector<double>> file;
  std::optional<std::vector<double>> script;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field("path", &inputsLine::path), field("type", &inputsLine::type),
                              field("language", &inputsLine::language), field("file", &inputsLine::file),
                              field("script", &inputsLine::script));
  }
};

template <class T>
void printLine(const T& record) {
  const std::string line = base::json::Marshal(record) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("uso: mlvectors --names | RUTA...\n", stderr);
    return 2;
  }
  if (std::string_view(argv[1]) == "--names") {
    printLine(namesLine{engine::MLFeatureNames(), engine::mlScriptFeatureNames()});
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    engine::MLInputs in = engine::MLInputsOf(argv[i]);
    printLine(
        inputsLine{argv[i], std::move(in.type), std::move(in.language), std::move(in.file), std::move(in.script)});
  }
  return 0;
}
