// Signed documents the suite's console serves: definitions packages and
// release notices, signed with the test keys whose public halves the
// test-only links carry (or forged from them).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/definitions/definitions_testing.h"
#include "internal/protocol/signed_testing.h"
#include "internal/testconsole/console.h"
#include "internal/update/update_testing.h"

namespace e2e {

inline const protocol::testing::Signer& DefinitionsKey() {
  static const protocol::testing::Signer key(protocol::kDefinitionsContext, DEFINITIONS_TEST_KEY);
  return key;
}
inline const protocol::testing::Signer& ReleaseKey() {
  static const protocol::testing::Signer key(protocol::kReleaseContext, RELEASE_TEST_KEY);
  return key;
}

// A signature no key made: the first character changed.
inline protocol::Envelope Forged(protocol::Envelope envelope) {
  envelope.Signature[0] = envelope.Signature[0] == 'A' ? 'B' : 'A';
  return envelope;
}

struct DefinitionsPackage {
  protocol::Envelope envelope;
  std::string version;
  std::map<std::string, std::string> files;
};

// The engine's own rules and indicators listing hashes, at sequence.
inline DefinitionsPackage SignedDefinitions(int64_t sequence, const std::vector<std::string>& hashes) {
  std::string listed;
  for (const auto& hash : hashes) listed += (listed.empty() ? "" : ",") + std::string(R"({"value":")") + hash + "\"}";
  std::map<std::string, std::string> files = {
      {"rules.json", definitions::testing::builtinRules()},
      {"iocs.json", R"({"schema":1,"sha256":[)" + listed + R"(],"domains":[],"urls":[]})"}};
  const definitions::Manifest manifest = definitions::testing::manifestOf(files, sequence);
  return {DefinitionsKey().Seal(base::json::Marshal(manifest)), manifest.Version, std::move(files)};
}

// Serves package as the current one, and its files.
inline void Publish(testconsole::Console& console, const DefinitionsPackage& package) {
  console.Stand("/v1/fleet/definitions/current", testconsole::Answer{.body = base::json::Marshal(package.envelope)});
  for (const auto& [name, bytes] : package.files) {
    console.Stand("/downloads/definitions/" + package.version + "/" + name,
                  testconsole::Answer{.body = bytes, .content_type = "application/octet-stream"});
  }
}

// The path the console serves a release's executable on.
inline std::string ReleasePath(const std::string& version) { return "/releases/" + version; }

// A notice of version describing body, to be fetched from the console.
inline protocol::Envelope ReleaseNotice(const testconsole::Console& console, const std::string& version,
                                        const std::string& body) {
  update::Manifest manifest = update::testing::releaseOf(version, body);
  manifest.URL = console.URL() + ReleasePath(version);
  return ReleaseKey().Seal(base::json::Marshal(manifest));
}

// Serves body as the executable of version.
inline void ServeRelease(testconsole::Console& console, const std::string& version, const std::string& body) {
  console.Stand(ReleasePath(version), testconsole::Answer{.body = body, .content_type = "application/octet-stream"});
}

}  // namespace e2e
