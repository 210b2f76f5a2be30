// Containers signed with the test key in testdata/containers/test-key.txt.
#pragma once

#include <openssl/bn.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/base/hash.h"
#include "internal/clamav/container.h"
#include "internal/clamav/clamav_testing.h"

namespace clamav::testing {

inline constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

struct testKeyPair {
  std::string modulus, exponent, privateExponent;
  signingKey publicKey() const { return {modulus, exponent}; }
};

inline const testKeyPair& testKey() {
  static const testKeyPair key = [] {
    std::ifstream in(std::string(TESTDATA_DIR) + "/containers/test-key.txt");
    testKeyPair k;
    in >> k.modulus >> k.exponent >> k.privateExponent;
    return k;
  }();
  return key;
}

// ClamAV's signature text of an MD5 under the test key: digits of 6 bits,
// least significant first.
inline std::string signMD5(std::string_view md5hex) {
  const testKeyPair& key = testKey();
  BIGNUM *m = nullptr, *n = nullptr, *d = nullptr;
  BN_hex2bn(&m, std::string(md5hex).c_str());
  BN_dec2bn(&n, key.modulus.c_str());
  BN_dec2bn(&d, key.privateExponent.c_str());
  BIGNUM* s = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(s, m, d, n, ctx);
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::string text;
  while (!BN_is_zero(s)) {
    text.push_back(alphabet[BN_mod_word(s, 64)]);
    BN_rshift(s, s, 6);
  }
  BN_free(m);
  BN_free(n);
  BN_free(d);
  BN_free(s);
  BN_CTX_free(ctx);
  return text;
}

// A container of body with the given header fields; md5 and dsig default to
// the body's digest signed with the test key.
struct containerFields {
  std::string built = "22 Jun 2021 14-58 -0400";
  std::string version = "7";
  std::string sigs = "3";
  std::string level = "90";
  std::optional<std::string> md5;
  std::optional<std::string> dsig;
  std::string builder = "tester";
};

inline std::string makeContainer(std::string_view body, const containerFields& fields = {}) {
  std::string md5 = fields.md5.value_or(base::Md5Hex(body));
  std::string dsig = fields.dsig.value_or(signMD5(md5));
  std::string header = "ClamAV-VDB:" + fields.built + ":" + fields.version + ":" + fields.sigs + ":" + fields.level + ":" +
                       md5 + ":" + dsig + ":" + fields.builder + ":1624388280";
  header.resize(kHeaderSize, ' ');
  return header + std::string(body);
}

// The body of a fixture container (what follows its header).
inline std::string bodyOf(const std::string& container) { return container.substr(kHeaderSize); }

}  // namespace clamav::testing
