/*
 * Checks the publisher rule against a table of signatures, and that Verify reports its fixed
 * error.
 */
#include "internal/trust/signature.h"

#include <gtest/gtest.h>

namespace trust {
namespace {

constexpr char kProductionPCA[] =
    "CN=Microsoft Windows Production PCA 2011, O=Microsoft Corporation, L=Redmond, S=Washington, C=US";
constexpr char kWindows[] = "CN=Microsoft Windows, O=Microsoft Corporation, L=Redmond, S=Washington, C=US";

// Each rejected row breaks a single condition: the root flag, the status, the issuer or the
// subject. Accepted rows vary the kind, which plays no part, and show that the year and the
// issuer's "Microsoft " prefix are optional.
TEST(PlatformPublisher, Table) {
  struct Case {
    Signature signature;
    bool want;
  } cases[] = {
      {{"valid", "authenticode", kWindows, kProductionPCA, true}, true},
      {{"valid", "catalog", "O=Microsoft Corporation", "CN=Microsoft Code Signing PCA 2010", true}, true},
      {{"valid", "", "CN=x, O=Microsoft Corporation, C=US", "CN=Windows PCA", true}, true},
      {{"valid", "", kWindows, "CN=Windows Code Signing PCA 2011,O=Microsoft Corporation", true}, true},
      {{"valid", "", kWindows, kProductionPCA, false}, false},  // chain ends elsewhere
      {{"invalid", "", kWindows, kProductionPCA, true}, false},
      {{"", "", kWindows, kProductionPCA, true}, false},
      {{"valid", "", kWindows, "CN=Contoso Windows PCA 2011", true}, false},
      {{"valid", "", kWindows, "CN=Microsoft Windows PCA 20111", true}, false},
      {{"valid", "", kWindows, "O=Microsoft Corporation, CN=Windows PCA", true}, false},
      {{"valid", "", "CN=Contoso, O=Microsoft Corporation Ltd", kProductionPCA, true}, false},
      {{"valid", "", "CN=Contoso,O=Microsoft Corporation", kProductionPCA, true}, false},  // ", " is the separator
  };
  for (const Case& c : cases) {
    // The names are printed on failure because the rows have no labels of their own.
    EXPECT_EQ(PlatformPublisher(c.signature), c.want) << c.signature.Subject << " / " << c.signature.Issuer;
  }
}

TEST(Verify, OnlyOnWindows) {
  auto signature = Verify("/bin/sh");
  // Stops the test here on an unexpected success, since the next line reads the error.
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().message(), "verificación de firma solo en Windows");
}

}  // namespace
}  // namespace trust
