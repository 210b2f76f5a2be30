// Ed25519 public keys: reading them from PKIX (SubjectPublicKeyInfo) DER or
// PEM, and verifying plain Ed25519 signatures (RFC 8032, no pre-hash).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// The raw key bytes; a usable key has exactly 32. Keys of any other length
// never verify anything.
struct PublicKey {
  std::string bytes;
};

// "clave pública sin formato PEM": the text holds no PEM block.
const Error& ErrPublicKeyNotPem();
// "la clave pública no es Ed25519": a valid key of another algorithm.
const Error& ErrPublicKeyNotEd25519();

enum class KeyAlgorithm { Ed25519, Other };

struct PkixPublicKey {
  KeyAlgorithm algorithm = KeyAlgorithm::Other;
  PublicKey ed25519;  // set only for Ed25519 keys
};

// Parses DER bytes of a SubjectPublicKeyInfo. A key of another algorithm is
// not an error here, so callers can word that case themselves.
Result<PkixPublicKey> ParsePKIXPublicKey(std::string_view der);

// Takes the first well-formed PEM block of the text (text around it and its
// type label are not checked) and reads it as a PKIX Ed25519 public key.
// Fails with ErrPublicKeyNotPem, a parse error, or ErrPublicKeyNotEd25519.
Result<PublicKey> ParsePKIXPublicKeyPEM(std::string_view pem);

// True only for a 32-byte key and a valid 64-byte signature of message.
bool Verify(const PublicKey& key, std::string_view message, std::string_view signature);

}  // namespace base
