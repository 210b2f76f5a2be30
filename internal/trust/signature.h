// Code signatures of programs, and whether one comes from the operating
// system's own maker. The signature check exists on Windows only.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace trust {

struct Signature {
  std::string Status;  // "valid" for a good signature
  std::string Kind;
  std::string Subject;         // distinguished name of the signer
  std::string Issuer;          // distinguished name of the signer's issuer
  bool MicrosoftRoot = false;  // the chain ends in Microsoft's root
};

// The signature of the file at path. Here always the error
// "verificación de firma solo en Windows", so nothing counts as signed.
base::Result<Signature> Verify(const std::string& path);

// True for a valid signature whose chain ends in the platform maker's root
// and whose issuer and subject are the maker's own signing authorities.
bool PlatformPublisher(const Signature& signature);

}  // namespace trust
