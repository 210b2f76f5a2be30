// The records every caller of the engine sees: the limits of one analysis,
// its result, the detections in it and the score of a model.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace engine {

using namespace std::chrono_literals;

// A verdict is one of these four texts.
using Verdict = std::string;
inline constexpr std::string_view kClean = "clean";
inline constexpr std::string_view kSuspicious = "suspicious";
inline constexpr std::string_view kMalicious = "malicious";
inline constexpr std::string_view kUnknown = "unknown";

// "clean" 0, "suspicious" 1, "malicious" 2; any other text 0.
int verdictRank(std::string_view verdict);

// A field of 0 or less takes its default at both entry points.
struct Limits {
  int64_t MaxBytes = 0;
  int64_t MaxSectionBytes = 0;
  int64_t MaxStringBytes = 0;
  std::chrono::nanoseconds Timeout{0};
};

inline constexpr int64_t kDefaultMaxBytes = 32 << 20;
inline constexpr int64_t kDefaultMaxSectionBytes = 8 << 20;
inline constexpr int64_t kDefaultMaxStringBytes = 2 << 20;
inline constexpr std::chrono::nanoseconds kDefaultTimeout = 30s;

Limits DefaultLimits();
// Every field of 0 or less replaced by its default.
Limits withDefaults(Limits limits);

struct Detection {
  std::string ID;
  std::string Title;
  std::string Severity;
  int64_t Weight = 0;
  std::vector<std::string> Evidence;
  std::vector<std::string> Tags;
  friend bool operator==(const Detection&, const Detection&) = default;
};

// One model's judgement of one file.
struct MLScore {
  std::string Model;
  double Probability = 0;  // rounded to 4 decimals
  double Suspicious = 0;
  double Malicious = 0;
  std::string Level;  // "malicious", "suspicious" or empty
  std::vector<std::string> Top;
  friend bool operator==(const MLScore&, const MLScore&) = default;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("model", &MLScore::Model), field("probability", &MLScore::Probability),
                  field("suspicious", &MLScore::Suspicious), field("malicious", &MLScore::Malicious),
                  field("level", &MLScore::Level), field("top", &MLScore::Top, kOmitEmpty));
  }
};

struct Result {
  std::string Verdict{kUnknown};  // a Verdict text
  int64_t Score = 0;
  std::vector<Detection> Detections;
  std::string FileType{kUnknown};
  std::string SHA256;
  bool Partial = true;
  std::vector<std::string> Notes;
  std::optional<MLScore> ML;
  std::optional<MLScore> ScriptML;
};

// The result of an analysis that could not be carried out: verdict
// "unknown", partial, and the one note that says why.
Result failureResult(std::string note, std::string sha256 = "");

// The notes of failed and incomplete analyses, word for word.
namespace notes {
inline constexpr std::string_view kNotExist = "El archivo no existe.";
inline constexpr std::string_view kNoPermission = "No hay permiso para leer el archivo.";
inline constexpr std::string_view kUnreadable = "No se pudo leer el archivo.";
inline constexpr std::string_view kSymlink = "No se analizan enlaces simbólicos.";
inline constexpr std::string_view kNotRegular = "La ruta no es un archivo regular.";
inline constexpr std::string_view kCloudOnly = "El archivo solo está en la nube; no se descarga para analizarlo.";
inline constexpr std::string_view kChangedBeforeRead = "El archivo cambió antes de leerlo.";
inline constexpr std::string_view kReadFailed = "No se pudo leer el archivo; no se emite veredicto de limpieza.";
inline constexpr std::string_view kChangedDuringRead = "El archivo cambió durante la lectura.";
inline constexpr std::string_view kInvalidSize = "Tamaño de archivo inválido.";
inline constexpr std::string_view kTimedOut = "Se agotó el tiempo de análisis; no se emite veredicto de limpieza.";
inline constexpr std::string_view kIncomplete = "No se pudo completar el análisis; no se emite veredicto de limpieza.";
inline constexpr std::string_view kWorkerFault =
    "El análisis falló de forma inesperada; no se emite veredicto de limpieza.";
inline constexpr std::string_view kOverReadLimit =
    "El archivo supera el límite de lectura; solo se inspeccionó su inicio.";
}  // namespace notes

}  // namespace engine
