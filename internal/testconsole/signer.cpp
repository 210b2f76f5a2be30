/*
 * Makes an Ed25519 key from a repeated seed byte, hands out its public half as PEM or base64 DER,
 * and signs JSON into envelopes. Only the seed is kept: keyOf builds a fresh OpenSSL key for each
 * call, so calls share no key object.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "internal/base/encoding.h"
#include "internal/testconsole/console.h"

namespace testconsole {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr keyOf(const std::string& seed) {
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
             EVP_PKEY_free);
  if (!key) throw std::runtime_error("testconsole: no Ed25519 key");
  return key;
}

}  // namespace

// The byte is repeated to the 32 bytes of an Ed25519 private key, so equal seeds give equal keys.
Signer::Signer(uint8_t seed) : seed_(32, static_cast<char>(seed)) {}

std::string Signer::PublicKeyPEM() const {
  KeyPtr key = keyOf(seed_);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  char* data = nullptr;
  // The bytes still belong to bio, so they are copied into the result before bio is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string Signer::PublicKeySetting() const {
  KeyPtr key = keyOf(seed_);
  // With a null pointer i2d_PUBKEY allocates the buffer itself; hence OPENSSL_free below.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return base::Base64Encode(bytes);
}

protocol::Envelope Signer::Seal(std::string_view context, const std::string& json) const {
  protocol::Envelope envelope{.Payload = base::Base64RawUrlEncode(json)};
  // The signature covers the context and the encoded payload, not the raw JSON.
  const std::string message = std::string(context) + envelope.Payload;
  KeyPtr key = keyOf(seed_);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  size_t length = sizeof signature;
  // Ed25519 takes no separate digest, so the digest is null and the message is signed in one call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("testconsole: signing failed");
  }
  envelope.Signature = base::Base64RawUrlEncode(std::string_view(reinterpret_cast<char*>(signature), length));
  return envelope;
}

}  // namespace testconsole
