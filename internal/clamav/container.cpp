/*
 * Checks signed containers and opens their archives. A container held in memory and one read
 * through a descriptor pass the same gates: at least 512 bytes, a header that parses, and a digest
 * and signature that checkSigned combines into Verified. A mismatch is still a success inside
 * check; Verify and VerifyFile turn it into an error, OpenContainer only when unsigned containers
 * are not allowed. OpenContainer decides this before it looks at the body, so a refused container
 * hands no member to the handler.
 */
#include "internal/clamav/container.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/errno_error.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/clamav/archive.h"

namespace clamav {

namespace {

// How much of a container file VerifyFile holds at a time.
constexpr size_t kVerifyPiece = 1 << 20;

base::Error errSignature() { return base::Error("la firma digital de ClamAV no coincide: base rechazada"); }

base::Error errShort() { return base::Error("base de firmas demasiado corta"); }

// Verified is set when the body's digest and the header's signature both check out.
void checkSigned(Header& header, std::string_view digest, const signingKey& key) {
  // Both halves are needed: the signature covers only the MD5 text in the header, and the digest
  // comparison ties that text to the body.
  header.Verified = base::json::EqualFold(digest, header.MD5) && VerifyDSig(header.MD5, header.DSig, key);
}

// Header, digest and signature: Verified is set when both check out.
base::Result<Header> check(std::string_view container, const signingKey& key) {
  if (container.size() < kHeaderSize) return base::Fail(errShort());
  auto header = ParseHeader(container.substr(0, kHeaderSize));
  if (!header) return header;
  checkSigned(*header, base::Md5Hex(container.substr(kHeaderSize)), key);
  return header;
}

// Reads up to size bytes at offset; fewer only at the end of the file.
base::Result<size_t> readAt(int fd, char* into, size_t size, off_t offset) {
  // One pread may return less than asked, so the loop continues from done until size bytes or the
  // end of the file.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, into + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("leer la base de firmas", errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

base::Result<Header> Verify(std::string_view container, const signingKey& key) {
  auto header = check(container, key);
  if (header && !header->Verified) return base::Fail(errSignature());
  return header;
}

base::Result<Header> VerifyFile(int fd, const signingKey& key) {
  char head[kHeaderSize];
  auto got = readAt(fd, head, kHeaderSize, 0);
  if (!got) return std::unexpected(got.error());
  if (*got < kHeaderSize) return base::Fail(errShort());
  auto header = ParseHeader(std::string_view(head, kHeaderSize));
  if (!header) return header;
  base::Hasher digest(base::HashKind::MD5);
  std::vector<char> piece(kVerifyPiece);
  // Starts past the header, since the digest covers the body alone. A read of 0 bytes ends the
  // loop, so an empty body is hashed as empty input.
  for (off_t offset = kHeaderSize;;) {
    auto read = readAt(fd, piece.data(), piece.size(), offset);
    if (!read) return std::unexpected(read.error());
    if (*read == 0) break;
    digest.Update(std::string_view(piece.data(), *read));
    offset += static_cast<off_t>(*read);
  }
  checkSigned(*header, digest.HexDigest(), key);
  if (!header->Verified) return base::Fail(errSignature());
  return header;
}

base::Result<Header> OpenContainer(std::string_view container, bool allowUnsigned, const memberHandler& handle,
                                   const signingKey& key) {
  auto header = check(container, key);
  if (!header) return header;
  if (!header->Verified && !allowUnsigned) return base::Fail(errSignature());
  std::string_view body = container.substr(kHeaderSize);
  // A body of just the two magic bytes counts as plain tar, because gzip needs a size above 2.
  bool gzip = body.size() > 2 && body[0] == '\x1F' && body[1] == '\x8B';
  auto source = gzip ? gzipSource(body) : plainSource(body);
  if (auto walked = walkTar(*source, handle); !walked) return std::unexpected(walked.error());
  return header;
}

}  // namespace clamav
