/*
 * Decides from a signature's fields whether the platform maker signed; Verify itself always fails
 * here.
 */
#include "internal/trust/signature.h"

#include <re2/re2.h>

namespace trust {

base::Result<Signature> Verify(const std::string&) { return base::Fail("verificación de firma solo en Windows"); }

bool PlatformPublisher(const Signature& signature) {
  // Anchored at both ends of the name: a year of four digits passes, "20111" does not.
  static const RE2 platformIssuerPattern(
      R"(^CN=(Microsoft )?(Windows Production PCA|Windows PCA|Code Signing PCA|Windows Code Signing PCA)( \d{4})?(,|$))");
  static const RE2 platformSubjectPattern(R"((^|, )O=Microsoft Corporation(,|$))");
  return signature.Status == "valid" && signature.MicrosoftRoot &&
         RE2::PartialMatch(signature.Issuer, platformIssuerPattern) &&
         RE2::PartialMatch(signature.Subject, platformSubjectPattern);
}

}  // namespace trust
