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
#include <vector>

#include "internal/base/json.h"
#include "internal/engine/mlfeatures.h"
#include "internal/engine/mlinputs.h"
#include "internal/engine/mlscript.h"

namespace {

void writeNames(base::json::Writer& w, const std::vector<std::string>& names) {
  w.BeginArray();
  for (const std::string& n : names) w.String(n);
  w.EndArray();
}

void writeValues(base::json::Writer& w, const std::optional<std::vector<double>>& values) {
  if (!values) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (double v : *values) w.Double(v);
  w.EndArray();
}

void printLine(base::json::Writer& w) {
  std::string line = w.Take();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("uso: mlvectors --names | RUTA...\n", stderr);
    return 2;
  }
  if (std::string_view(argv[1]) == "--names") {
    base::json::Writer w;
    w.BeginObject();
    w.Key("file");
    writeNames(w, engine::MLFeatureNames());
    w.Key("script");
    writeNames(w, engine::mlScriptFeatureNames());
    w.EndObject();
    printLine(w);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const engine::MLInputs in = engine::MLInputsOf(argv[i]);
    base::json::Writer w;
    w.BeginObject();
    w.Key("path");
    w.String(argv[i]);
    w.Key("type");
    w.String(in.type);
    w.Key("language");
    w.String(in.language);
    w.Key("file");
    writeValues(w, in.file);
    w.Key("script");
    writeValues(w, in.script);
    w.EndObject();
    printLine(w);
  }
  return 0;
}
