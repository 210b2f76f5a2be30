/*
 * Runs the verify command in-process on a signed folder and compares its exit status and both
 * output streams with what a user would get. SetUp writes a valid package, and each test then
 * replaces the manifest, alters a file or plants something else in its place before running the
 * command again. The blocking test calls verifyFolder directly in a child process, since a hang
 * there could not be interrupted from the same thread.
 */
#include "internal/definitions/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/testing/status_matchers.h"
#include "internal/definitions/definitions_testing.h"

namespace definitions {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct outcome {
  int status;
  std::string out;
  std::string err;
};

// Both streams are captured before the command runs and released after it, so each call starts
// with empty text. Two captures of one stream cannot overlap, so calls must not be nested.
outcome run(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = definitionsCommand(args);
  return {status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("openssl");
    write(testing::manifestOf(testing::minimalFiles()));
  }
  // Writes over the same folder, so a test can call it again to replace the package made by SetUp.
  // The manifest is taken as given, not derived from files.
  void write(const Manifest& m, std::map<std::string, std::string> files = testing::minimalFiles()) {
    testing::writeFolder(dir.path(), key.Seal(m), files);
  }
  outcome verify(std::vector<std::string> extra = {}) {
    // The key has to be passed because the binary under test has none built in, as a row further
    // down shows. The single dash in "-public" also covers that spelling of the flag.
    std::vector<std::string> args = {"verify", "--dir", dir.path().string(), "-public", key.publicPEM};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  testing::signer key;
  base::testing::TempDir dir;
};

TEST_F(VerifyTest, AcceptedPackagePrintsOneJSONLine) {
  dir.Write("notas.txt", "ignorado");  // extra files in the folder are not read
  outcome o = verify();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, MatchesRegex("\\{\"activeRules\":[0-9]+,\"indicators\":0,\"model\":\"[^\"]+\",\"rules\":\"2026\\."
                                  "[0-9.]+\",\"selfTest\":\"ok\",\"sequence\":7,\"version\":\"2026.12.01\"\\}\n"));
  EXPECT_EQ(o.err, "");
}

TEST_F(VerifyTest, RefusalsAndUsage) {
  Manifest newer = testing::manifestOf(testing::minimalFiles());
  // One step above the agent's own 0.4.7, so the package is refused by default. It is accepted
  // once the flag claims 0.4.8, which shows that an equal version is enough.
  newer.MinAgent = "0.4.8";
  write(newer);
  outcome refused = verify();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "rechazado: el paquete pide un agente más nuevo (0.4.8, este es 0.4.7)\n");
  EXPECT_EQ(verify({"--agent-version", "0.4.8"}).status, 0);

  const std::string notPEM = dir.Write("clave.txt", "nada");
  struct row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<row> rows = {
      {{}, 2, "uso: vantor-agent definitions verify --dir PAQUETE [--public PEM]\n"},
      {{"comprobar"}, 2, "uso: vantor-agent definitions verify --dir PAQUETE [--public PEM]\n"},
      {{"verify"}, 1, "rechazado: falta --dir\n"},
      {{"verify", "--dir", dir.path().string(), "--public", notPEM}, 1, "rechazado: la clave pública no es PEM\n"},
      {{"verify", "--dir", dir.path().string()}, 1, "rechazado: este binario no trae clave de definiciones\n"},
      {{"verify", "--dir", dir.Path("nada"), "--public", key.publicPEM}, 1, "rechazado: abrir "},
      {{"verify", "--nada"}, 2, ""},
  };
  for (const row& r : rows) {
    outcome o = run(r.args);
    EXPECT_EQ(o.status, r.status) << ::testing::PrintToString(r.args);
    // Only the start is compared, because the error for a missing folder goes on with a path. The
    // row with an empty text accepts any message and checks just the status.
    EXPECT_THAT(o.err, StartsWith(r.err)) << ::testing::PrintToString(r.args);
  }
  EXPECT_EQ(run({"verify", "-h"}).status, 0);
}

TEST_F(VerifyTest, FilesAreCheckedAgainstTheManifest) {
  std::map<std::string, std::string> files = testing::minimalFiles();
  // A trailing space leaves the JSON valid but makes the file one byte longer than the manifest
  // says, so the size error comes up. The manifest is sealed from the unaltered files.
  files["iocs.json"] += " ";
  testing::writeFolder(dir.path(), key.Seal(testing::manifestOf(testing::minimalFiles())), files);
  EXPECT_THAT(verify().err, StartsWith("rechazado: iocs.json: tamaño "));
  std::filesystem::remove(dir.path() / "iocs.json");
  EXPECT_THAT(verify().err, StartsWith("rechazado: iocs.json: abrir "));
}

// A FIFO or a link planted as a package file is refused at once instead of
// holding the command: the check runs in a child so that a hang fails the
// test instead of the suite.
TEST_F(VerifyTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  const std::string rules = (dir.path() / "rules.json").string();
  // The link's target holds the right bytes, so the refusal can come only from its being a link.
  const std::string copy = dir.Write("copia.json", testing::builtinRules());
  struct plant {
    std::string name;
    std::function<int(const std::string&)> make;
    std::string error;
  };
  // The two fail at different steps: the FIFO is turned down for its type, while the link already
  // fails to open.
  const std::vector<plant> plants = {
      {"fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600); },
       "rules.json: " + rules + " no es un archivo regular"},
      {"link", [&](const std::string& path) { return ::symlink(copy.c_str(), path.c_str()); },
       "rules.json: abrir " + rules + ": "},
  };
  for (const plant& p : plants) {
    // Clears the regular file, then the FIFO of the previous round, since mkfifo and symlink both
    // fail on a name that exists.
    std::filesystem::remove(rules);
    ASSERT_EQ(p.make(rules), 0) << p.name;
    const auto error = testing::errorInChild([&]() -> base::Status {
      auto package = verifyFolder(dir.path().string(), key.publicPEM, "0.4.7");
      if (!package) return base::Fail(package.error());
      return {};
    });
    // No value means the child gave no answer, which is how a blocked open shows up here.
    ASSERT_TRUE(error.has_value()) << p.name << ": the check blocked";
    EXPECT_THAT(*error, StartsWith(p.error)) << p.name;
  }
}

}  // namespace
}  // namespace definitions
