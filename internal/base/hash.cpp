/*
 * Computes MD5, SHA-1 and SHA-256 digests by feeding bytes to an OpenSSL digest context. Hasher
 * owns that context through State: the constructor initialises it, Update adds bytes in order, and
 * Digest takes the result out. The string helpers run that sequence on one buffer, while
 * Sha256FileHex runs it over successive reads and returns open and read failures as a Result.
 */
#include "internal/base/hash.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/errno_error.h"

namespace base {

namespace {

const EVP_MD* Algorithm(HashKind kind) {
  switch (kind) {
    case HashKind::MD5: return EVP_md5();
    case HashKind::SHA1: return EVP_sha1();
    case HashKind::SHA256: return EVP_sha256();
  }
  // Reached only by a value that matches no enumerator, such as one made with a cast; it is hashed
  // as SHA-256.
  return EVP_sha256();
}

struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct Hasher::State {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx;
};

Hasher::Hasher(HashKind kind) : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  // These only fail when OpenSSL is out of memory or built without the digest.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), Algorithm(kind), nullptr) != 1) {
    throw std::runtime_error("no se pudo iniciar el resumen criptográfico");
  }
}

// Defaulted here because destroying or replacing the unique_ptr needs State to be a complete type.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

std::string Hasher::Digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), out, &size);
  // The explicit length keeps zero bytes inside the digest, which would end a C string early.
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Hasher::HexDigest() { return HexEncode(Digest()); }

namespace {

std::string OneShotHex(HashKind kind, std::string_view data) {
  Hasher hasher(kind);
  hasher.Update(data);
  return hasher.HexDigest();
}

}  // namespace

std::string Md5Hex(std::string_view data) { return OneShotHex(HashKind::MD5, data); }
std::string Sha1Hex(std::string_view data) { return OneShotHex(HashKind::SHA1, data); }
std::string Sha256Hex(std::string_view data) { return OneShotHex(HashKind::SHA256, data); }

std::string Sha256(std::string_view data) {
  Hasher hasher(HashKind::SHA256);
  hasher.Update(data);
  return hasher.Digest();
}

Result<std::string> Sha256FileHex(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("abrir " + path, errno));
  Hasher hasher(HashKind::SHA256);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    // A signal arrived before any byte was read, so repeating the read loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close(), which may overwrite errno.
      Error error = ErrnoError("leer " + path, errno);
      close(fd);
      return Fail(error);
    }
    if (n == 0) break;
    // Only the first n bytes are fresh; after a short read the rest of the buffer still holds
    // older data.
    hasher.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  close(fd);
  return hasher.HexDigest();
}

}  // namespace base
