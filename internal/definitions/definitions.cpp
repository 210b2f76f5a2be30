/*
 * Decides whether a signed manifest may be accepted, and reads the key and sequence number
 * compiled into the program. Open reads the manifest's fields only once OpenSigned has succeeded,
 * then goes from the document kind through sequence, agent version and schemas to the file table.
 * The first failure ends the run, so later checks can rely on the earlier ones. The contents of
 * the listed files are not read here: their hashes are checked for form and their sizes for range.
 */
#include "internal/definitions/definitions.h"

#include <algorithm>
#include <charconv>

#include "internal/base/encoding.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/engine/mlfeatures.h"
#include "internal/protocol/signed.h"

namespace definitions {
namespace {

// 1 GiB, the ceiling for files that are not for the agent; agent files take theirs from
// packageFileLimits.
constexpr int64_t kAppFileLimit = int64_t{1} << 30;
constexpr int64_t kRulesSchema = 1;
constexpr int64_t kIOCsSchema = 1;

// Plain comparisons accept any char value, including negative ones, which std::isdigit does not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// An empty text passes only when min is 0, because all_of is true for an empty range.
bool allDigits(std::string_view text, size_t min, size_t max) {
  return text.size() >= min && text.size() <= max && std::all_of(text.begin(), text.end(), isDigit);
}

// YYYY.MM.DD with an optional fourth part of one to four digits.
bool validVersion(std::string_view version) {
  std::vector<std::string_view> parts = base::Split(version, '.');
  if (parts.size() != 3 && parts.size() != 4) return false;
  return allDigits(parts[0], 4, 4) && allDigits(parts[1], 2, 2) && allDigits(parts[2], 2, 2) &&
         (parts.size() == 3 || allDigits(parts[3], 1, 4));
}

// Two to four parts of one to six digits.
bool validMinAgent(std::string_view version) {
  // Six digits at most keep each part well inside 64 bits, so partValue never turns an accepted
  // part into 0 for being too large.
  std::vector<std::string_view> parts = base::Split(version, '.');
  if (parts.size() < 2 || parts.size() > 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return allDigits(p, 1, 6); });
}

// Capital hex digits are refused, so a hash has a single accepted spelling.
bool validSHA256(std::string_view hash) {
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), isLowerHex);
}

// A name for a file the agent does not read: ^[a-z0-9][a-z0-9._-]{0,63}$.
bool validOtherName(std::string_view name) {
  // No slash or backslash is allowed and the first character cannot be a dot, so neither "../x"
  // nor ".." passes as a name.
  auto lowerOrDigit = [](char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); };
  if (name.empty() || name.size() > 64 || !lowerOrDigit(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lowerOrDigit(c) || c == '.' || c == '_' || c == '-'; });
}

int64_t partValue(std::string_view part) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops at the first character it cannot use, so the end must be checked too: "12a"
  // parses as 12 but yields 0 here.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// The file table rules, in order; the first failure.
base::Status checkFiles(const std::vector<File>& files) {
  // The views point into the names held by files, which outlives this set.
  std::set<std::string_view> seen;
  for (const File& file : files) {
    for (const std::string& target : file.Targets.value_or(std::vector<std::string>{})) {
      if (target != "agent" && target != "app") {
        return base::Fail(file.Name + ": target desconocido " + base::Quote(target));
      }
    }
    // An absent list means the agent, but an empty one would leave the file with no recipient.
    if (file.Targets && file.Targets->empty()) return base::Fail(file.Name + ": targets vacío");
    int64_t limit = kAppFileLimit;
    if (file.ForAgent()) {
      auto known = packageFileLimits().find(file.Name);
      if (known == packageFileLimits().end()) {
        return base::Fail("archivo desconocido en el paquete: " + base::Quote(file.Name));
      }
      // Limits are inclusive: rules.json for the agent may have 4194304 bytes, and one more is
      // refused below.
      limit = known->second;
    } else if (!validOtherName(file.Name)) {
      return base::Fail("archivo desconocido en el paquete: " + base::Quote(file.Name));
    }
    // Unique names make the first match returned by Manifest::File the only one.
    if (!seen.insert(file.Name).second) return base::Fail("archivo repetido: " + file.Name);
    if (!validSHA256(file.SHA256)) return base::Fail("sha256 inválido: " + file.Name);
    if (file.Size < 1 || file.Size > limit) return base::Fail("tamaño inválido: " + file.Name);
  }
  return {};
}

// A file listed under this name for the app alone does not count.
bool carriesForAgent(const Manifest& manifest, std::string_view name) {
  auto file = manifest.File(name);
  return file && file->ForAgent();
}

}  // namespace

const base::Error& ErrNotNewer() {
  static const base::Error e("el paquete no es más nuevo que el cargado");
  return e;
}

const base::Error& ErrNeedsNewerAgent() {
  static const base::Error e("el paquete pide un agente más nuevo");
  return e;
}

bool File::ForAgent() const {
  return !Targets || std::find(Targets->begin(), Targets->end(), "agent") != Targets->end();
}

// Returns a copy, which stays valid after the manifest is gone.
std::optional<definitions::File> Manifest::File(std::string_view name) const {
  for (const definitions::File& file : Files) {
    if (file.Name == name) return file;
  }
  return std::nullopt;
}

const std::map<std::string, int64_t, std::less<>>& packageFileLimits() {
  static const std::map<std::string, int64_t, std::less<>> limits = {
      {"rules.json", int64_t{4} << 20},
      {"iocs.json", int64_t{16} << 20},
      {"indicators.json", int64_t{2} << 20},
      {"svml.model.gz", int64_t{32} << 20},
      {"svml-script.model.gz", int64_t{32} << 20},
  };
  return limits;
}

// Parts compare as numbers, so 1.9 is below 1.10, where a text comparison would say the opposite.
// The shorter version is padded with zeros, which makes 1.2 equal to 1.2.0.
int compare(std::string_view a, std::string_view b) {
  std::vector<std::string_view> as = base::Split(a, '.');
  std::vector<std::string_view> bs = base::Split(b, '.');
  for (size_t i = 0; i < std::max(as.size(), bs.size()); ++i) {
    int64_t x = i < as.size() ? partValue(as[i]) : 0;
    int64_t y = i < bs.size() ? partValue(bs[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

base::Result<base::PublicKey> keyFromSetting(std::string_view setting) {
  if (setting.empty()) return base::Fail("este binario no trae clave de definiciones");
  auto der = base::Base64Decode(setting);
  if (!der) return base::Fail(der.error());
  auto key = base::ParsePKIXPublicKey(*der);
  if (!key) return base::Fail(key.error());
  // The algorithm must be checked before the ed25519 member is handed out, since the parser also
  // reports other kinds of key.
  if (key->algorithm != base::KeyAlgorithm::Ed25519) return base::Fail("la clave de definiciones no es Ed25519");
  return key->ed25519;
}

int64_t sequenceFromSetting(std::string_view setting) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(setting.data(), setting.data() + setting.size(), value);
  // Trailing characters, overflow and negative numbers all give 0, which is below every sequence
  // Open accepts.
  if (ec != std::errc() || end != setting.data() + setting.size() || value < 0) return 0;
  return value;
}

base::Result<base::PublicKey> Key() { return keyFromSetting(VANTOR_DEFINITIONS_KEY_SETTING); }

int64_t Embedded() { return sequenceFromSetting(VANTOR_DEFINITIONS_SEQUENCE_SETTING); }

base::Result<Manifest> Checks::Open(std::string_view payload, std::string_view signature) const {
  if (Key.bytes.empty()) return base::Fail("sin clave de definiciones");
  Manifest m;
  if (auto st = protocol::OpenSigned(Key, protocol::kDefinitionsContext, payload, signature, m); !st) {
    return base::Fail(st.error());
  }
  if (m.Kind != "definitions") return base::Fail("el documento no es un paquete de definiciones");
  if (m.Sequence <= 0 || !validVersion(m.Version)) return base::Fail("versión o secuencia inválida");
  // An equal sequence is refused too: with 7 loaded, 6 and 7 fail and 8 passes. The sentinel
  // travels as the cause, so callers can still recognise it although the message carries both
  // numbers.
  if (m.Sequence <= Loaded) {
    return base::Fail(base::Error::WithCause(
        ErrNotNewer().message() + " (" + std::to_string(m.Sequence) + ", cargado " + std::to_string(Loaded) + ")",
        ErrNotNewer()));
  }
  // The form is checked before comparing because compare reads a malformed part as 0, which would
  // make a bad minAgent look old enough.
  if (!validMinAgent(m.MinAgent)) return base::Fail("minAgent inválido");
  if (compare(m.MinAgent, AgentVersion) > 0) {
    return base::Fail(base::Error::WithCause(
        ErrNeedsNewerAgent().message() + " (" + m.MinAgent + ", este es " + AgentVersion + ")", ErrNeedsNewerAgent()));
  }
  // Each schema number must match exactly, so lower numbers are refused as well as higher ones.
  // The feature count comes from the engine itself, so changing its features also changes which
  // packages are accepted.
  const auto features = static_cast<int64_t>(engine::MLFeatureCount());
  if (m.Schema.Rules != kRulesSchema || m.Schema.IOCs != kIOCsSchema || m.Schema.ModelFeatures != features) {
    return base::Fail("schema distinto: reglas " + std::to_string(m.Schema.Rules) + ", indicadores " +
                      std::to_string(m.Schema.IOCs) + ", rasgos " + std::to_string(m.Schema.ModelFeatures) +
                      "; este motor entiende " + std::to_string(kRulesSchema) + ", " + std::to_string(kIOCsSchema) +
                      " y " + std::to_string(features));
  }
  if (auto st = checkFiles(m.Files); !st) return base::Fail(st.error());
  // checkFiles judges only the entries that are present, so the two required files are looked for
  // here. The other names in packageFileLimits may be absent.
  if (!carriesForAgent(m, "rules.json") || !carriesForAgent(m, "iocs.json")) {
    return base::Fail("el paquete no trae rules.json e iocs.json para el agente");
  }
  return m;
}

}  // namespace definitions
