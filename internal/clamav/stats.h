// Load counters of a database and the headers of the containers it came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clamav {

// The header of a signed ClamAV container (.cvd/.cld/.cud).
struct Header {
  std::string Name;
  std::chrono::system_clock::time_point Built{};
  int64_t Version = 0;
  int64_t Sigs = 0;
  int64_t Level = 0;
  std::string MD5;
  std::string DSig;  // never written out
  std::string Builder;
  bool Verified = false;
};

// Reasons under which refused lines are counted.
inline constexpr const char* kSkipHash = "hash mal formado";
inline constexpr const char* kSkipSection = "sección mal formada";
inline constexpr const char* kSkipNdbMalformed = "ndb mal formada";
inline constexpr const char* kSkipNdbTarget = "ndb de tipo no soportado";
inline constexpr const char* kSkipNdbOffset = "ndb con desplazamiento no soportado";
inline constexpr const char* kSkipNdbSyntax = "ndb con sintaxis no soportada";
inline constexpr const char* kSkipLdbMalformed = "ldb mal formada";
inline constexpr const char* kSkipLdbBlock = "ldb con condiciones no soportadas";
inline constexpr const char* kSkipLdbTarget = "ldb de tipo no soportado";
inline constexpr const char* kSkipLdbExpr = "ldb con expresión no soportada";
inline constexpr const char* kSkipLdbOffset = "ldb con desplazamiento no soportado";
inline constexpr const char* kSkipLdbModifier = "ldb con modificador no soportado";
inline constexpr const char* kSkipLdbByteCompare = "ldb con comparación de bytes o macro";
inline constexpr const char* kSkipLdbPCRE = "ldb con PCRE no compatible con RE2";
inline constexpr const char* kSkipLdbSyntax = "ldb con sintaxis no soportada";

struct Stats {
  int64_t Hashes = 0;
  int64_t SectionHashes = 0;
  int64_t Allowed = 0;
  int64_t Bodies = 0;
  int64_t Logical = 0;
  int64_t Ignored = 0;
  // Refused lines by reason; absent until the first refusal.
  std::optional<std::map<std::string, int64_t>> Skipped;
  std::vector<Header> Databases;

  void skip(const std::string& reason) {
    if (!Skipped) Skipped.emplace();
    ++(*Skipped)[reason];
  }
};

}  // namespace clamav
