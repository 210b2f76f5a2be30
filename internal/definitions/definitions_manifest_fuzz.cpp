// libFuzzer target: a console's definitions answer (envelope decoding and
// Open of Checks), and the same bytes as a manifest signed with a test key so
// that every acceptance check runs.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/definitions/definitions.h"
#include "internal/protocol/signed.h"

namespace {

// Lets the unique_ptr in testKey release the key through OpenSSL.
struct pkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A fixed test key: the seed is 32 bytes of 7.
EVP_PKEY* testKey() {
  // Built once, on the first call, and kept for the whole process. The pointer that testKey
  // returns stays owned here, so callers must not free it.
  static const std::unique_ptr<EVP_PKEY, pkeyFree> key([] {
    const unsigned char seed[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  }());
  return key.get();
}

const definitions::Checks& checks() {
  // Derives the public half from testKey, so what sign produces verifies under these checks.
  static const definitions::Checks c = [] {
    unsigned char raw[32];
    size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(testKey(), raw, &length);
    return definitions::Checks{.Key = {std::string(reinterpret_cast<char*>(raw), length)}, .AgentVersion = "0.4.7"};
  }();
  return c;
}

std::string sign(std::string_view payload) {
  const std::string message = std::string(protocol::kDefinitionsContext) + std::string(payload);
  unsigned char signature[64];
  size_t length = sizeof signature;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null digest argument, and OpenSSL signs with it in
  // one EVP_DigestSign call over the whole message.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, testKey());
  EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return base::Base64RawUrlEncode(std::string_view(reinterpret_cast<char*>(signature), length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  protocol::Envelope envelope;
  if (base::json::Unmarshal(input, envelope)) (void)checks().Open(envelope.Payload, envelope.Signature);
  // The signature covers the encoded text, so the input is encoded first and signed in that form.
  // The raw bytes then get past the signature check and reach the manifest parser as they came.
  const std::string payload = base::Base64RawUrlEncode(input);
  (void)checks().Open(payload, sign(payload));
  return 0;
}
