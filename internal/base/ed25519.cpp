/*
 * Turns PEM or DER text into a raw Ed25519 key and checks signatures with OpenSSL. PEM input goes
 * through FirstPemBlock, which yields DER bytes for ParsePKIXPublicKey; the PEM entry point then
 * refuses other algorithms, which the DER one merely marks. Verify needs only the raw bytes, so a
 * key can also be built without parsing. OpenSSL objects sit in owning pointers, and its error
 * queue is emptied after use so that no stale reason reaches later code on the thread.
 */
#include "internal/base/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "internal/base/encoding.h"

namespace base {

namespace {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The leading line feed ties a marker to the start of a line. Where the marker may open the text
// itself, the code drops that character with substr(1).
constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits off the first line without its line ending and trailing blanks.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  // Without a line feed the whole input is the line and the remainder is empty, which is how
  // callers notice the end.
  size_t end = data.find('\n');
  size_t next = end;
  if (end == std::string_view::npos) {
    end = next = data.size();
  } else {
    ++next;
    if (end > 0 && data[end - 1] == '\r') --end;
  }
  return {TrimRightBlanks(data.substr(0, end)), data.substr(next)};
}

// The bytes of the first well-formed PEM block, with the same rules as Go's
// encoding/pem: a malformed candidate is skipped and the search goes on
// after its BEGIN line; "Key: value" header lines are allowed and ignored.
std::optional<std::string> FirstPemBlock(std::string_view rest) {
  for (;;) {
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else if (size_t at = rest.find(kPemStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemStart.size());
    } else {
      return std::nullopt;
    }
    auto [type_line, after_type] = GetLine(rest);
    // Moving on before any check means that each later continue resumes the search behind this
    // BEGIN line, so the loop always makes progress.
    rest = after_type;
    if (!type_line.ends_with(kPemEndOfLine)) continue;
    std::string_view type = type_line.substr(0, type_line.size() - kPemEndOfLine.size());

    bool has_headers = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = GetLine(rest);
      size_t colon = line.find(':');
      // The first line without a colon stays in rest. A blank line after the headers thus becomes
      // part of the body, where the base64 decoder skips its line feed.
      if (colon == std::string_view::npos) break;
      has_headers = true;
      rest = next;
    }

    // Without headers the END line may follow at once, with no line feed before it.
    size_t end_index, trailer_index;
    if (!has_headers && rest.starts_with(kPemEnd.substr(1))) {
      end_index = 0;
      trailer_index = kPemEnd.size() - 1;
    } else {
      end_index = rest.find(kPemEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kPemEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    // The END line must repeat the BEGIN label: for "PUBLIC KEY" that is 10 characters plus 5
    // dashes, so 15 are compared.
    size_t trailer_size = type.size() + kPemEndOfLine.size();
    if (trailer.size() < trailer_size) continue;
    if (!trailer.starts_with(type) || !trailer.substr(0, trailer_size).ends_with(kPemEndOfLine)) continue;
    // Only blanks may stand between the closing dashes and the end of that line.
    if (!GetLine(trailer.substr(trailer_size)).first.empty()) continue;

    std::string body;
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t') body += c;
    }
    auto bytes = Base64Decode(body);
    if (!bytes) continue;
    return std::move(*bytes);
  }
}

}  // namespace

const Error& ErrPublicKeyNotPem() {
  static const Error error("clave pública sin formato PEM");
  return error;
}

const Error& ErrPublicKeyNotEd25519() {
  static const Error error("la clave pública no es Ed25519");
  return error;
}

Result<PkixPublicKey> ParsePKIXPublicKey(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  // Parse failures leave reasons on OpenSSL's per-thread queue; they are reported here instead.
  ERR_clear_error();
  if (!key) return Fail("clave pública PKIX no válida");
  // d2i_PUBKEY moves cursor past what it read, so a cursor short of the end means extra bytes
  // after the key.
  if (cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("datos sobrantes tras la clave pública PKIX");
  }
  PkixPublicKey parsed;
  // Another algorithm returns the defaults: Other, with empty key bytes.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return parsed;
  std::string raw(kPublicKeySize, '\0');
  size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
      size != kPublicKeySize) {
    ERR_clear_error();
    return Fail("clave pública PKIX no válida");
  }
  parsed.algorithm = KeyAlgorithm::Ed25519;
  parsed.ed25519.bytes = std::move(raw);
  return parsed;
}

Result<PublicKey> ParsePKIXPublicKeyPEM(std::string_view pem) {
  auto der = FirstPemBlock(pem);
  if (!der) return Fail(ErrPublicKeyNotPem());
  auto parsed = ParsePKIXPublicKey(*der);
  if (!parsed) return Fail(parsed.error());
  if (parsed->algorithm != KeyAlgorithm::Ed25519) return Fail(ErrPublicKeyNotEd25519());
  return std::move(parsed->ed25519);
}

bool Verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (key.bytes.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(key.bytes.data()),
                                           key.bytes.size()));
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing, and the message goes in with
  // one call for the same reason. EVP_DigestVerify returns 0 for a mismatch and may return
  // negative values for other failures, so only exactly 1 counts as valid.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace base
