/*
 * Tests the store against real files, with notices sealed by the tests' own signer. The install
 * helper puts a release in place in one call, so a test can start from a slot on trial or
 * committed and then damage one piece: the notice, the executable or the record. Refusals are
 * mostly matched by their text, which also shows which check spoke. Comparing versions and the
 * bounds of a trial are tested without a store.
 */
#include "internal/update/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/update/update_testing.h"

namespace update {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using testing::install;
using testing::releaseOf;
using testing::signer;
namespace fs = std::filesystem;

using ReleaseStoreTest = testing::storeTest;

TEST(NewTest, KeySettings) {
  VANTOR_REQUIRE_TOOL("openssl");
  base::testing::TempDir dir("release-new");
  // A P-256 key in the same DER wrapping parses, so it gets as far as the algorithm check.
  auto ec = base::testing::RunTool(
      {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir.Path("ec.pem")});
  ASSERT_TRUE(ec.status);
  auto ecDer = base::testing::RunTool({"openssl", "pkey", "-in", dir.Path("ec.pem"), "-pubout", "-outform", "DER"});
  ASSERT_TRUE(ecDer.status);

  EXPECT_THAT(New("x", ""), IsErrorWith("este binario no trae clave de actualización"));
  // Bad base64, then good base64 around bytes that are no key: two different steps of New refuse.
  EXPECT_FALSE(New("x", "no es base64!"));
  EXPECT_FALSE(New("x", base::Base64Encode("not a key")));
  EXPECT_THAT(New("x", base::Base64Encode(ecDer.out)), IsErrorWith("la clave de actualización no es Ed25519"));

  // An Ed25519 key in this form is 44 DER bytes: 15 groups of three, the last one padded, at 4
  // characters each make 60.
  EXPECT_EQ(signer().setting.size(), 60u);
  auto store = New(dir.Path("update"), signer().setting);
  ASSERT_THAT(store, IsOk());
  EXPECT_EQ(store->Key.bytes.size(), 32u);
  EXPECT_FALSE(fs::exists(dir.Path("update")));  // the folder is made when something is staged
}

TEST_F(ReleaseStoreTest, OpenAcceptsAWellFormedNotice) {
  // Values at the edge of what is accepted: four parts, six digits in a part, and the size limit
  // itself.
  Manifest m = releaseOf("123456.0.1.999999", "x");
  m.Size = kMaxReleaseSize;
  protocol::Envelope notice = signer().Seal(m);
  auto opened = store_.Open(notice.Payload, notice.Signature);
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->Version, "123456.0.1.999999");
  EXPECT_EQ(opened->Size, kMaxReleaseSize);
}

TEST_F(ReleaseStoreTest, OpenRefusals) {
  const Manifest good = releaseOf("1.2.3", "binary");
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string message;
  };
  // Picked to differ from the platform the test runs on, so the manifest is refused on Linux and
  // macOS alike.
  const std::string otherPlatform = kPlatform == "darwin" ? "linux" : "darwin";
  const std::vector<Case> cases = {
      {"kind", [](Manifest& m) { m.Kind = "definitions"; }, "el documento no es una versión"},
      {"one part", [](Manifest& m) { m.Version = "1"; }, "versión mal formada"},
      {"five parts", [](Manifest& m) { m.Version = "1.2.3.4.5"; }, "versión mal formada"},
      {"seven digits", [](Manifest& m) { m.Version = "1.1234567"; }, "versión mal formada"},
      {"letters", [](Manifest& m) { m.Version = "1.2a"; }, "versión mal formada"},
      {"empty part", [](Manifest& m) { m.Version = "1..2"; }, "versión mal formada"},
      {"upper-case hash", [&](Manifest& m) { m.SHA256 = "ABCDEF" + good.SHA256.substr(6); }, "SHA-256 mal formado"},
      {"short hash", [&](Manifest& m) { m.SHA256 = good.SHA256.substr(1); }, "SHA-256 mal formado"},
      {"size 0", [](Manifest& m) { m.Size = 0; }, "tamaño no válido"},
      {"size too big", [](Manifest& m) { m.Size = kMaxReleaseSize + 1; }, "tamaño no válido"},
      {"platform", [&](Manifest& m) { m.Platform = otherPlatform; },
       "la versión es para " + otherPlatform + "/" + std::string(kArch)},
      {"arch", [](Manifest& m) { m.Arch = "ppc64"; }, "la versión es para " + std::string(kPlatform) + "/ppc64"},
  };
  // The change comes before Seal, so the signature is valid and the refusal comes from the
  // manifest's own checks.
  for (const Case& c : cases) {
    Manifest m = good;
    c.change(m);
    protocol::Envelope notice = signer().Seal(m);
    EXPECT_THAT(store_.Open(notice.Payload, notice.Signature), IsErrorWith(c.message)) << c.name;
  }

  // Checked in order: the first failing check speaks.
  Manifest many = good;
  many.Version = "1";
  many.Size = 0;
  protocol::Envelope notice = signer().Seal(many);
  EXPECT_THAT(store_.Open(notice.Payload, notice.Signature), IsErrorWith("versión mal formada"));

  // Both halves are signed by the right key, but for different manifests.
  protocol::Envelope forged = signer().Seal(good);
  forged.Payload = signer().Seal(releaseOf("9.9", "other")).Payload;
  EXPECT_THAT(store_.Open(forged.Payload, forged.Signature), IsErrorWith("firma inválida"));
  // Not base64, so it is refused before there is a signature to verify.
  EXPECT_THAT(store_.Open(forged.Payload, "%%%"), IsErrorWith(::testing::HasSubstr("firma mal codificada")));
}

TEST(CompareTest, Versions) {
  struct Case {
    std::string a, b;
    int sign;
  };
  // Parts compare as numbers, so 1.10 is above 1.2. A missing or non-numeric part counts as 0,
  // which makes 1.2 equal to 1.2.0 and 1.x equal to 1.0.
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", 0},   {"0.4.10", "0.4.7", 1}, {"0.10.0", "0.9.9", 1},
      {"0.4.7", "0.4.7", 0}, {"1.x", "1.0", 0},      {"1.2", "1.10", -1},
      {"", "0", 0},          {"2", "1.99.99", 1},    {"1.99999999999999999999", "1.0", 0},  // out of range counts as 0
  };
  for (const Case& c : cases) {
    const int got = Compare(c.a, c.b);
    // The test relies on the sign alone, so the result is reduced to -1, 0 or 1, and swapping the
    // arguments must flip it.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    const int back = Compare(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(TrialTest, Bounds) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Zero gives the default of five minutes. Other values are held between 15 seconds and 30
  // minutes: 1 rises to 15, 100000 drops to 1800, 90 passes through, and -5 takes the lower bound,
  // not the default.
  EXPECT_EQ(trial(releaseOf("1.0", "x", 0)), minutes(5));
  EXPECT_EQ(trial(releaseOf("1.0", "x", 1)), seconds(15));
  EXPECT_EQ(trial(releaseOf("1.0", "x", 100000)), minutes(30));
  EXPECT_EQ(trial(releaseOf("1.0", "x", 90)), seconds(90));
  EXPECT_EQ(trial(releaseOf("1.0", "x", -5)), seconds(15));
}

TEST_F(ReleaseStoreTest, CommitEndsOnlyTheTrialOfThatVersion) {
  EXPECT_THAT(store_.Commit("1.0"), ::testing::Optional(false));  // nothing installed
  install(store_, "1.1", "v11", true);
  EXPECT_THAT(store_.Commit("1.0"), ::testing::Optional(false));
  EXPECT_TRUE(installed().Trial);
  EXPECT_THAT(store_.Commit("1.1"), ::testing::Optional(true));
  EXPECT_FALSE(installed().Trial);
  EXPECT_THAT(store_.Commit("1.1"), ::testing::Optional(false));  // already committed

  ASSERT_TRUE(base::WriteFileAtomic(store_.slotPath(), "{not json"));
  // This expects an error: a Result that holds false would count as true here.
  EXPECT_FALSE(store_.Commit("1.1"));
}

TEST_F(ReleaseStoreTest, ActiveVerifiesNoticeAndExecutable) {
  EXPECT_FALSE(store_.active().installed);
  EXPECT_TRUE(store_.active().status);

  install(store_, "1.1", "v11", true);
  activeRelease found = store_.active();
  ASSERT_TRUE(found.installed);
  EXPECT_THAT(found.status, IsOk());
  EXPECT_EQ(found.manifest.Version, "1.1");

  // The signed notice is intact here, so it is the executable's hash that differs.
  std::ofstream(store_.binary("1.1"), std::ios::app) << "tampered";
  found = store_.active();
  EXPECT_THAT(found.status, IsErrorWith("el binario de la versión fue modificado"));
  EXPECT_EQ(found.manifest.Version, "1.1");

  fs::remove(store_.binary("1.1"));
  EXPECT_FALSE(store_.active().status);

  Manifest darwin = releaseOf("1.2", "v12");
  darwin.Arch = "ppc64";
  // Signed properly but for another architecture: the notice decodes and then fails its check,
  // which is why the version is still known below.
  ASSERT_TRUE(write(store_.slotPath(), slot{.Release = signer().Seal(darwin), .Trial = true}));
  found = store_.active();
  EXPECT_THAT(found.status, IsErrorWith(::testing::HasSubstr("la versión es para")));
  EXPECT_EQ(found.manifest.Version, "1.2");  // as far as it was decoded

  // Valid JSON of the wrong shape. The slot is present but empty, unlike the case with nothing
  // installed.
  ASSERT_TRUE(base::WriteFileAtomic(store_.slotPath(), "[]"));
  found = store_.active();
  EXPECT_FALSE(found.status);
  ASSERT_TRUE(found.installed);
  EXPECT_TRUE(found.installed->Release.Payload.empty());
}

TEST_F(ReleaseStoreTest, RollbackRestoresPreviousAndPrunes) {
  protocol::Envelope committed = install(store_, "1.0", "v10", false);
  install(store_, "1.1", "v11", true, committed);
  std::vector<std::string> logged;
  store_.Log = [&](std::string_view line) { logged.emplace_back(line); };

  std::optional<slot> current = installed();
  EXPECT_TRUE(store_.rollback(current, "1.1", "terminó con código 2. boom"));
  EXPECT_THAT(logged, ::testing::ElementsAre("reversión de 1.1: terminó con código 2. boom"));
  slot restored = installed();
  EXPECT_EQ(restored.Release, committed);
  EXPECT_FALSE(restored.Trial);
  EXPECT_FALSE(restored.Previous);
  EXPECT_THAT(folders(), ::testing::ElementsAre("1.0"));
  EXPECT_TRUE(store_.Failed("1.1"));
  EXPECT_FALSE(store_.Failed("1.0"));
  // The exact bytes fix the format on disk: compact, with the fields in this order.
  EXPECT_EQ(base::ReadFile(store_.failedPath()).value(),
            R"([{"version":"1.1","reason":"terminó con código 2. boom","reported":false}])");

  // Without a Previous the record goes, and every version folder with it;
  // an empty version records nothing; files in the folder stay.
  std::ofstream(store_.Dir + "/child.log") << "log";
  // The restored slot has no Previous, so this second rollback takes the path that removes the
  // record.
  EXPECT_TRUE(store_.rollback(installed(), "", "el paquete instalado es igual o más nuevo"));
  EXPECT_FALSE(fs::exists(store_.slotPath()));
  EXPECT_TRUE(folders().empty());
  EXPECT_TRUE(fs::exists(store_.Dir + "/child.log"));
  // One entry, from the first rollback: the empty version added none, and failed.json outlives the
  // pruning.
  EXPECT_EQ(store_.Unreported().size(), 1u);
}

TEST_F(ReleaseStoreTest, RollbackThatCannotClearTheRecordSaysSo) {
  // A folder in place of the record can be neither rewritten nor removed.
  fs::create_directories(store_.slotPath() + "/stuck");
  // slot{} has no Previous, so just the removal is tried. It fails because the folder is not
  // empty, and that outcome is taken before prune runs.
  EXPECT_FALSE(store_.rollback(slot{}, "", "x"));
}

TEST_F(ReleaseStoreTest, UnreportedOnceEach) {
  // No slot at all: the failure is still recorded, and removing a record that is not there is no
  // error.
  store_.rollback(std::nullopt, "1.1", "a");
  store_.rollback(std::nullopt, "1.2", "b");
  std::vector<Failure> first = store_.Unreported();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (Failure{"1.1", "a", false}));
  EXPECT_EQ(first[1], (Failure{"1.2", "b", false}));
  EXPECT_TRUE(store_.Unreported().empty());

  // A version that fails again gets a second entry; of the three now stored, this one alone is
  // unreported.
  store_.rollback(std::nullopt, "1.1", "c");  // the list only grows
  std::vector<Failure> second = store_.Unreported();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Reason, "c");
  EXPECT_TRUE(store_.Failed("1.2"));

  // An unreadable file counts as no failures, so Unreported comes back empty and Failed says no.
  ASSERT_TRUE(base::WriteFileAtomic(store_.failedPath(), "garbage"));
  EXPECT_TRUE(store_.Unreported().empty());
  EXPECT_FALSE(store_.Failed("1.1"));
}

}  // namespace
}  // namespace update
