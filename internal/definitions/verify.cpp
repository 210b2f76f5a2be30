/*
 * Checks a package folder from the command line and prints either one JSON line or the reason for
 * refusal. Control runs from the argument check through flag parsing to verifyFolder, which picks
 * the key, reads the envelope, has its signature and manifest accepted, and only then reads the
 * files the manifest calls for and builds the package. The first error stops the chain and is
 * passed up unchanged to become the text after "rechazado: ".
 */
#include "internal/definitions/verify.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/definitions/store.h"

namespace definitions {
namespace {

// What an accepted package reports, keys in sorted order.
struct report {
  int64_t ActiveRules = 0;
  int64_t Indicators = 0;
  std::string Model;
  std::string Rules;
  std::string SelfTest;
  int64_t Sequence = 0;
  std::string Version;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("activeRules", &report::ActiveRules), field("indicators", &report::Indicators),
                  field("model", &report::Model), field("rules", &report::Rules), field("selfTest", &report::SelfTest),
                  field("sequence", &report::Sequence), field("version", &report::Version));
  }
};

}  // namespace

base::Result<base::PublicKey> publicKey(const std::string& path) {
  if (path.empty()) return Key();
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto key = base::ParsePKIXPublicKeyPEM(*text);
  // Only the not-PEM error is reworded; text that is PEM but holds no usable key keeps the
  // parser's own error.
  if (!key && key.error().Is(base::ErrPublicKeyNotPem())) return base::Fail("la clave pública no es PEM");
  return key;
}

base::Result<Package> verifyFolder(const std::string& dir, const std::string& publicKeyFile,
                                   const std::string& agentVersion) {
  if (dir.empty()) return base::Fail("falta --dir");
  auto key = publicKey(publicKeyFile);
  if (!key) return base::Fail(key.error());
  const std::filesystem::path folder(dir);
  // An envelope above the limit is refused whole, before any JSON is parsed. The folder's name
  // plays no part here, so it need not match the sequence.
  auto stored = readCapped((folder / "envelope.json").string(), kMaxEnvelopeBytes);
  if (!stored) return base::Fail(stored.error());
  protocol::Envelope envelope;
  if (auto st = base::json::Unmarshal(*stored, envelope); !st) return base::Fail(st.error());

  const Checks checks{.Key = *key, .AgentVersion = agentVersion, .Loaded = 0};
  auto manifest = checks.Open(envelope.Payload, envelope.Signature);
  if (!manifest) return base::Fail(manifest.error());
  // ReadFiles supplies each name and its byte bound through this callback, which ties the names to
  // the folder being checked.
  auto files = ReadFiles(
      [&](const std::string& name, int64_t maxBytes) { return readAtMost((folder / name).string(), maxBytes); },
      *manifest);
  if (!files) return base::Fail(files.error());
  return Build(envelope.Payload, envelope.Signature, std::move(*files), *manifest);
}

int definitionsCommand(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != "verify") {
    std::cerr << "uso: vantor-agent definitions verify --dir PAQUETE [--public PEM]\n";
    return 2;
  }
  std::string dir;
  std::string publicFile;
  std::string agentVersion = VANTOR_AGENT_VERSION;
  base::FlagSet flags("definitions verify");
  flags.String("dir", &dir, "carpeta del paquete");
  flags.String("public", &publicFile, "clave pública de definiciones (PEM)");
  flags.String("agent-version", &agentVersion, "versión de agente contra la que se comprueba minAgent");
  // A returned value means the command ends here: 0 after help, 2 after a bad flag. Skipping the
  // first argument is valid because the list was found non-empty above.
  if (auto status = flags.ParseOrStatus(std::vector<std::string>(args.begin() + 1, args.end()))) return *status;

  auto package = verifyFolder(dir, publicFile, agentVersion);
  if (!package) {
    std::cerr << "rechazado: " << package.error().message() << "\n";
    return 1;
  }
  // Reached only when Build succeeded, which is why SelfTest is a constant. Indicators counts file
  // hashes alone: 2 hashes and 5 domains give 2.
  const report out{.ActiveRules = static_cast<int64_t>(package->Engine().ActiveRules()),
                   .Indicators = static_cast<int64_t>(package->IOCs().SHA256.size()),
                   .Model = package->Engine().MLModel(),
                   .Rules = package->Engine().RulesVersion(),
                   .SelfTest = "ok",
                   .Sequence = package->Manifest().Sequence,
                   .Version = package->Manifest().Version};
  std::cout << base::json::Marshal(out) << "\n" << std::flush;
  return 0;
}

}  // namespace definitions
