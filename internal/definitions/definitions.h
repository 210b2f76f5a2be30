// Definitions packages: the signed manifest and its acceptance checks, the
// package files checked against it, and the package built from them (its
// indicators of compromise and the engine that has passed the self-test).
//
// Every package, wherever it comes from (the console, the store, a folder on
// the command line), passes Open of Checks, ReadFiles and Build before it is
// used. A Package is immutable once built; any number of tasks may read it.
// Errors are base::Error with Spanish messages; ErrNotNewer and
// ErrNeedsNewerAgent are sentinels compared with Is().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/ed25519.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/engine/engine.h"
#include "internal/protocol/records.h"

namespace definitions {

// "el paquete no es más nuevo que el cargado": a correct package that is not
// newer than the one loaded.
const base::Error& ErrNotNewer();
// "el paquete pide un agente más nuevo".
const base::Error& ErrNeedsNewerAgent();

struct Schema {
  int64_t Rules = 0;
  int64_t IOCs = 0;
  int64_t ModelFeatures = 0;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("rules", &Schema::Rules), field("iocs", &Schema::IOCs),
                  field("modelFeatures", &Schema::ModelFeatures));
  }
};

struct File {
  std::string Name;
  std::string SHA256;
  int64_t Size = 0;
  // Absent: the file is for the agent. Present, it must not be empty.
  std::optional<std::vector<std::string>> Targets;

  // True when the file has no targets or "agent" among them.
  bool ForAgent() const;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("name", &File::Name), field("sha256", &File::SHA256), field("size", &File::Size),
                  field("targets", &File::Targets, kOmitEmpty));
  }
};

struct Manifest {
  std::string Kind;
  std::string Version;
  int64_t Sequence = 0;
  std::string CreatedAt;
  std::string MinAgent;
  std::string MinApp;
  definitions::Schema Schema;
  std::vector<definitions::File> Files;
  std::string Notes;

  // The first entry with exactly this name.
  std::optional<definitions::File> File(std::string_view name) const;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("kind", &Manifest::Kind), field("version", &Manifest::Version),
                  field("sequence", &Manifest::Sequence), field("createdAt", &Manifest::CreatedAt),
                  field("minAgent", &Manifest::MinAgent), field("minApp", &Manifest::MinApp, kOmitEmpty),
                  field("schema", &Manifest::Schema), field("files", &Manifest::Files),
                  field("notes", &Manifest::Notes, kOmitEmpty));
  }
};

// What a manifest is accepted against.
struct Checks {
  base::PublicKey Key;
  std::string AgentVersion;
  int64_t Loaded = 0;  // the sequence of the package already loaded

  // Verifies the signature and runs the acceptance checks; the first failure.
  base::Result<Manifest> Open(std::string_view payload, std::string_view signature) const;
};

// The definitions key built into this program.
base::Result<base::PublicKey> Key();
// The sequence of the definitions built into this program; 0 when unset or bad.
int64_t Embedded();

// Key and Embedded over a setting's text.
base::Result<base::PublicKey> keyFromSetting(std::string_view setting);
int64_t sequenceFromSetting(std::string_view setting);

// Negative, 0 or positive as version a is below, equal to or above b. A
// missing part, one that is not a decimal number or does not fit 64 bits, is 0.
int compare(std::string_view a, std::string_view b);

// The names a file for the agent may have, with the largest size of each.
const std::map<std::string, int64_t, std::less<>>& packageFileLimits();

struct Indicator {
  std::string Value;
  std::string Source;
  std::string AddedAt;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("value", &Indicator::Value), field("source", &Indicator::Source, kOmitEmpty),
                  field("addedAt", &Indicator::AddedAt, kOmitEmpty));
  }
};

// iocs.json, its values in their normal forms.
struct IOCs {
  int64_t Schema = 0;
  std::vector<Indicator> SHA256;
  std::vector<Indicator> Domains;
  std::vector<Indicator> URLs;
  std::vector<Indicator> IPs;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("schema", &IOCs::Schema), field("sha256", &IOCs::SHA256), field("domains", &IOCs::Domains),
                  field("urls", &IOCs::URLs), field("ips", &IOCs::IPs, kOmitEmpty));
  }
};

// Reads iocs.json strictly and puts every value in its normal form.
base::Result<IOCs> parseIOCs(std::string_view bytes);

// Hands over up to maxBytes of a package file (more may be cut by the caller).
using Opener = std::function<base::Result<std::string>(const std::string& name, int64_t maxBytes)>;

// Every file for the agent, in manifest order, read through open (at most
// Size + 1 bytes each) and checked against its entry.
base::Result<std::map<std::string, std::string>> ReadFiles(const Opener& open, const Manifest& manifest);

// Size and SHA-256 of bytes against the entry.
base::Status checkFile(const File& entry, std::string_view bytes);

class Package {
 public:
  const definitions::Manifest& Manifest() const { return manifest_; }
  const protocol::Envelope& Envelope() const { return envelope_; }
  const std::map<std::string, std::string>& Files() const { return files_; }
  const definitions::IOCs& IOCs() const { return iocs_; }
  const engine::Engine& Engine() const { return engine_; }
  // The SHA-256 indicators in file order.
  std::vector<std::string> Indicators() const;

  // "malicious" for a file among the SHA-256 indicators, without analysis;
  // otherwise the engine's verdict under name with the default limits.
  std::string Verdict(std::string_view name, std::string_view bytes) const;
  // Judges the built-in samples; every failure is reported, joined by "; ".
  base::Status SelfTest() const;

 private:
  friend base::Result<Package> Build(std::string_view, std::string_view, std::map<std::string, std::string>,
                                     const definitions::Manifest&);
  Package(definitions::Manifest manifest, protocol::Envelope envelope, std::map<std::string, std::string> files,
          definitions::IOCs iocs, engine::Engine engine);

  definitions::Manifest manifest_;
  protocol::Envelope envelope_;
  std::map<std::string, std::string> files_;
  definitions::IOCs iocs_;
  engine::Engine engine_;
  std::set<std::string, std::less<>> hashes_;
};

// Builds and self-tests the package of an accepted manifest from its files.
base::Result<Package> Build(std::string_view payload, std::string_view signature,
                            std::map<std::string, std::string> files, const Manifest& manifest);

// The unscrambled content of the built-in self-test sample of that name.
std::string sample(std::string_view name);

}  // namespace definitions
