// The container signature: the MD5 of the body raised to the builder's private
// exponent, written in ClamAV's radix-64 digits; checking raises it to the
// public exponent and compares with the MD5.
#include <openssl/bn.h>

#include <memory>

#include "internal/base/encoding.h"
#include "internal/clamav/container.h"

namespace clamav {

namespace {

// Lets unique_ptr release a BIGNUM, so each early return in the functions below frees what was
// allocated so far.
struct bnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct ctxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bignum = std::unique_ptr<BIGNUM, bnFree>;

// Null unless the whole text is one decimal number: BN_dec2bn returns how many characters it used,
// so "12x" gives 2 against a length of 3 and is refused.
bignum decimal(std::string_view digits) {
  std::string text(digits);
  BIGNUM* n = nullptr;
  if (BN_dec2bn(&n, text.c_str()) != static_cast<int>(text.size())) {
    BN_free(n);
    return nullptr;
  }
  return bignum(n);
}

int digitValue(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The first character is the least significant digit, so the loop runs from the end, shifting 6
// bits per digit: "bc" reads c (2), then 2 * 64 + 1 = 129. A character outside the alphabet gives
// null; empty text gives zero.
bignum decodeBig(std::string_view text) {
  bignum n(BN_new());
  if (!n) return nullptr;
  for (size_t i = text.size(); i-- > 0;) {
    int v = digitValue(text[i]);
    if (v < 0 || !BN_lshift(n.get(), n.get(), 6) || !BN_add_word(n.get(), static_cast<BN_ULONG>(v))) return nullptr;
  }
  return n;
}

// Big-endian without leading zero bytes, so the value zero becomes an empty string.
std::string bytesOf(const BIGNUM* n) {
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

const signingKey& officialKey() {
  static const signingKey key{
      .modulus = "118640995551645342603070001658453189751527774412027743746599405743243142607464144767361060640655"
                 "844749760788890022283424922762488917565551002467771109669598189410434699034532232228621591089508"
                 "178591428456220796841621637175567590476666928698770143328137383952820383197532047771780196576957"
                 "695822641224262693037",
      .exponent = "100001027"};
  return key;
}

std::optional<std::string> decodeSignature(std::string_view text) {
  bignum n = decodeBig(text);
  if (!n) return std::nullopt;
  return bytesOf(n.get());
}

bool VerifyDSig(std::string_view md5, std::string_view dsig, const signingKey& key) {
  if (md5.size() != 32) return false;
  auto digest = base::HexDecode(md5);
  if (!digest) return false;
  bignum signature = decodeBig(dsig);
  bignum modulus = decimal(key.modulus), exponent = decimal(key.exponent);
  bignum result(BN_new());
  std::unique_ptr<BN_CTX, ctxFree> ctx(BN_CTX_new());
  if (!signature || !modulus || !exponent || !result || !ctx || BN_is_zero(modulus.get())) return false;
  if (!BN_mod_exp(result.get(), signature.get(), exponent.get(), modulus.get(), ctx.get())) return false;
  std::string plain = bytesOf(result.get());
  // An MD5 has 16 bytes; a longer result cannot match and would make the subtraction below wrap
  // around.
  if (plain.size() > 16) return false;
  // Restores the leading zeros bytesOf drops: a digest that begins with one 00 byte comes back as
  // 15 bytes.
  return std::string(16 - plain.size(), '\0') + plain == *digest;
}

}  // namespace clamav
