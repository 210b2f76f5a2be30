// Test helpers of the definitions packages: a signing key, package files
// around the engine's own rules, and package folders as the store and
// "definitions verify" read them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/base/files.h"
#include "internal/base/testing/children.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/definitions/definitions.h"
#include "internal/protocol/signed.h"
#include "internal/protocol/signed_testing.h"

namespace definitions::testing {

// The shared test signer under the definitions context.
class signer : public protocol::testing::Signer {
 public:
  signer() : Signer(protocol::kDefinitionsContext) {}

  base::PublicKey key() const { return keyFromSetting(setting).value_or(base::PublicKey{}); }

  using Signer::Seal;
  protocol::Envelope Seal(const Manifest& manifest) const { return Seal(base::json::Marshal(manifest)); }
};

inline std::string builtinRules() {
  return base::ReadFile(std::string(TESTDATA_DIR) + "/../../engine/builtin_rules.json").value_or("");
}

inline constexpr std::string_view kNoIOCs = R"({"schema":1,"sha256":[],"domains":[],"urls":[]})";

// rules.json (the engine's own rules) and iocs.json without indicators.
inline std::map<std::string, std::string> minimalFiles() {
  return {{"rules.json", builtinRules()}, {"iocs.json", std::string(kNoIOCs)}};
}

inline File entryOf(const std::string& name, const std::string& bytes) {
  return File{.Name = name, .SHA256 = base::Sha256Hex(bytes), .Size = static_cast<int64_t>(bytes.size())};
}

// A manifest that lists every file, in name order, for the agent.
inline Manifest manifestOf(const std::map<std::string, std::string>& files, int64_t sequence = 7) {
  Manifest manifest{.Kind = "definitions",
                    .Version = "2026.12.01",
                    .Sequence = sequence,
                    .CreatedAt = "2026-12-01T00:00:00Z",
                    .MinAgent = "0.4",
                    .Schema = {.Rules = 1, .IOCs = 1, .ModelFeatures = 574}};
  for (const auto& [name, bytes] : files) manifest.Files.push_back(entryOf(name, bytes));
  return manifest;
}

inline Checks checksFor(const signer& s, int64_t loaded = 0) {
  return Checks{.Key = s.key(), .AgentVersion = "0.4.7", .Loaded = loaded};
}

// A package signed by s and built from files, as a download leaves it.
inline Package signedPackage(const signer& s, int64_t sequence,
                             const std::map<std::string, std::string>& files = minimalFiles()) {
  const protocol::Envelope envelope = s.Seal(manifestOf(files, sequence));
  auto manifest = checksFor(s).Open(envelope.Payload, envelope.Signature);
  EXPECT_TRUE(manifest) << manifest.error().message();
  auto package = Build(envelope.Payload, envelope.Signature, files, *manifest);
  EXPECT_TRUE(package) << package.error().message();
  return std::move(*package);
}

// A folder as the store and the verify command read it.
inline void writeFolder(const std::filesystem::path& dir, const protocol::Envelope& envelope,
                        const std::map<std::string, std::string>& files) {
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(base::WriteFileAtomic(dir / "envelope.json", base::json::Marshal(envelope)));
  for (const auto& [name, bytes] : files) ASSERT_TRUE(base::WriteFileAtomic(dir / name, bytes));
}

// Runs call in a forked child and answers its error text ("" on success),
// or nothing when the child has not answered within limit (it is then
// killed): for calls that could block on what a test planted. The child
// only does what call does and never returns into the test.
inline std::optional<std::string> errorInChild(const std::function<base::Status()>& call,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(answer[0]);
    const base::Status status = call();
    const std::string text = status ? "" : status.error().message();
    (void)base::WriteAll(answer[1], text, "respuesta");
    ::_exit(0);
  }
  ::close(answer[1]);
  base::UniqueFd reader(answer[0]);
  if (pid < 0) return std::nullopt;
  std::optional<std::string> text = base::testing::ReadUntilClosed(reader.get(), limit);
  const std::optional<int> ended = base::testing::AwaitChild(pid, text ? limit : std::chrono::milliseconds(0));
  if (!ended || !WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0) return std::nullopt;
  return text;
}

}  // namespace definitions::testing
