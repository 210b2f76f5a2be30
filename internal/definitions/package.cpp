// Package files checked against the manifest, and the package built from them.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "internal/base/hash.h"
#include "internal/definitions/definitions.h"
#include "internal/engine/package_indicators.h"
#include "internal/engine/script_indicators.h"

namespace definitions {
namespace {

// The view points into the map's own string, so it holds only while that entry is neither changed
// nor erased. A missing name gives nullopt, which callers can tell from a file that is present but
// empty.
std::optional<std::string_view> fileOf(const std::map<std::string, std::string>& files, const std::string& name) {
  auto found = files.find(name);
  if (found == files.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Length is compared before content, so the hash is computed only for bytes of the declared size.
base::Status checkFile(const File& entry, std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) != entry.Size) {
    return base::Fail(entry.Name + ": tamaño " + std::to_string(bytes.size()) + ", el manifiesto dice " +
                      std::to_string(entry.Size));
  }
  if (base::Sha256Hex(bytes) != entry.SHA256) {
    return base::Fail(entry.Name + ": el sha256 no coincide con el manifiesto");
  }
  return {};
}

// Works in manifest order and stops at the first failure, so the caller gets either all the
// agent's files verified or an error, not a partial map.
base::Result<std::map<std::string, std::string>> ReadFiles(const Opener& open, const Manifest& manifest) {
  std::map<std::string, std::string> files;
  for (const File& entry : manifest.Files) {
    if (!entry.ForAgent()) continue;
    // One byte past the declared size is enough to expose a longer file: with Size 5, an 8-byte
    // file is cut to 6 below and checkFile refuses it as 6 against 5.
    const int64_t cap = entry.Size + 1;
    auto bytes = open(entry.Name, cap);
    if (!bytes) return base::Fail(base::Error::Wrap(entry.Name, bytes.error()));
    // An opener may ignore the cap, as the one in Store::Open does, so the limit is applied again
    // here.
    if (static_cast<int64_t>(bytes->size()) > cap) bytes->resize(static_cast<size_t>(cap));
    if (auto st = checkFile(entry, *bytes); !st) return base::Fail(st.error());
    files[entry.Name] = std::move(*bytes);
  }
  return files;
}

Package::Package(definitions::Manifest manifest, protocol::Envelope envelope, std::map<std::string, std::string> files,
                 definitions::IOCs iocs, engine::Engine engine)
    : manifest_(std::move(manifest)),
      envelope_(std::move(envelope)),
      files_(std::move(files)),
      iocs_(std::move(iocs)),
      engine_(std::move(engine)) {
  // Reads the member because the parameter has already been moved from. Verdict looks hashes up by
  // exact text, so these values must have the form Sha256Hex returns.
  for (const Indicator& hash : iocs_.SHA256) hashes_.insert(hash.Value);
}

std::vector<std::string> Package::Indicators() const {
  std::vector<std::string> out;
  for (const Indicator& hash : iocs_.SHA256) out.push_back(hash.Value);
  return out;
}

// A listed hash settles the verdict before the engine runs; the engine analyses a copy of the
// bytes only when the hash is not listed.
std::string Package::Verdict(std::string_view name, std::string_view bytes) const {
  if (hashes_.contains(base::Sha256Hex(bytes))) return std::string(engine::kMalicious);
  return engine_
      .Analyze(engine::MemorySource(std::string(bytes)), static_cast<int64_t>(bytes.size()), std::string(name),
               engine::DefaultLimits())
      .Verdict;
}

base::Result<Package> Build(std::string_view payload, std::string_view signature,
                            std::map<std::string, std::string> files, const Manifest& manifest) {
  // Only the manifest's files for the agent are kept: the store writes every
  // kept name into a folder.
  std::map<std::string, std::string> checked;
  for (const File& entry : manifest.Files) {
    if (!entry.ForAgent()) continue;
    // A file absent from the map is checked as empty bytes, so it is reported as size 0 rather
    // than as missing.
    if (auto st = checkFile(entry, fileOf(files, entry.Name).value_or("")); !st) return base::Fail(st.error());
    checked[entry.Name] = std::move(files[entry.Name]);
  }
  files = std::move(checked);
  auto iocs = parseIOCs(fileOf(files, "iocs.json").value_or(""));
  if (!iocs) return base::Fail(iocs.error());

  // Stays optional so that the engine calls can tell an absent file from an empty one. This view
  // and rules point into files, so both are used before that map is moved into the package.
  const auto indicators = fileOf(files, "indicators.json");
  auto ids = engine::PackageIndicatorIDs(indicators, engine::builtinIndicatorIds());
  if (!ids) return base::Fail(ids.error());
  const std::string_view rules = fileOf(files, "rules.json").value_or("");
  auto unknown = engine::UnknownIndicators(rules, *ids);
  if (!unknown) return base::Fail(base::Error::Wrap("rules.json ilegible", unknown.error()));
  if (!unknown->empty()) {
    return base::Fail(
        "las reglas usan indicadores de script que este motor no calcula (el paquete es para un agente más nuevo que " +
        manifest.MinAgent + "): " + fmt::format("{}", fmt::join(*unknown, ", ")));
  }
  auto built = engine::NewFromParts(rules, indicators, fileOf(files, "svml.model.gz"),
                                    fileOf(files, "svml-script.model.gz"));
  if (!built) return base::Fail(base::Error::Wrap("el motor no carga el paquete", built.error()));

  Package package(manifest, protocol::Envelope{.Payload = std::string(payload), .Signature = std::string(signature)},
                  std::move(files), std::move(*iocs), std::move(*built));
  // Needs the finished object, since it goes through Verdict and so through both the hash set and
  // the engine. A failure discards the package.
  if (auto st = package.SelfTest(); !st) return base::Fail(st.error());
  return package;
}

}  // namespace definitions
