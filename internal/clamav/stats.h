// Load counters of a database and the headers of the containers it came from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/base/json.h"
#include "internal/base/slice.h"
#include "internal/base/time.h"

namespace clamav {

// The header of a signed ClamAV container (.cvd/.cld/.cud).
struct Header {
  // The container's file name with its extension, such as "daily.cvd"; CompiledVersions reports
  // the same database as "daily".
  std::string Name;
  base::Time Built;  // the zero time when the header's text did not read
  int64_t Version = 0;
  int64_t Sigs = 0;
  int64_t Level = 0;
  std::string MD5;
  std::string DSig;  // never written out
  std::string Builder;
  bool Verified = false;

  // The JSON keys are spelled out here, apart from the member names, so renaming a member leaves
  // the output unchanged. A new member stays out of the output until it is listed.
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("name", &Header::Name), field("built", &Header::Built), field("version", &Header::Version),
                  field("sigs", &Header::Sigs), field("level", &Header::Level), field("md5", &Header::MD5),
                  field("builder", &Header::Builder), field("verified", &Header::Verified));
  }
};

// Reasons under which refused lines are counted.
inline constexpr const char* kSkipHash = "hash mal formado";
// These texts serve as map keys in Stats::Skipped, which is written out as JSON, so rewording one
// changes a key that readers of the output see. Two reasons with equal text would share one
// counter; the ndb and ldb prefixes keep similar refusals apart.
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
  base::Slice<Header> Databases;

  // The first call creates the map, and a reason not seen before starts at zero before it is
  // raised. Two calls with kSkipHash and one with kSkipLdbPCRE leave two entries, 2 and 1, ordered
  // by their text.
  void skip(const std::string& reason) {
    if (!Skipped) Skipped.emplace();
    ++(*Skipped)[reason];
  }

  static constexpr auto json_fields() {
    using namespace base::json;
    // Skipped is optional, which keeps a load without refusals distinct from one that counted
    // some.
    return fields(field("hashes", &Stats::Hashes), field("sectionHashes", &Stats::SectionHashes),
                  field("allowed", &Stats::Allowed), field("bodies", &Stats::Bodies), field("logical", &Stats::Logical),
                  field("ignored", &Stats::Ignored), field("skipped", &Stats::Skipped),
                  field("databases", &Stats::Databases));
  }
};

}  // namespace clamav
