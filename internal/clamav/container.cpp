#include "internal/clamav/container.h"

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/clamav/archive.h"

namespace clamav {

namespace {

base::Error errSignature() { return base::Error("la firma digital de ClamAV no coincide: base rechazada"); }

// Header, digest and signature: Verified is set when both check out.
base::Result<Header> check(std::string_view container, const signingKey& key) {
  if (container.size() < kHeaderSize) return base::Fail("base de firmas demasiado corta");
  auto header = ParseHeader(container.substr(0, kHeaderSize));
  if (!header) return header;
  std::string digest = base::Md5Hex(container.substr(kHeaderSize));
  header->Verified = base::json::EqualFold(digest, header->MD5) && VerifyDSig(header->MD5, header->DSig, key);
  return header;
}

}  // namespace

base::Result<Header> Verify(std::string_view container, const signingKey& key) {
  auto header = check(container, key);
  if (header && !header->Verified) return base::Fail(errSignature());
  return header;
}

base::Result<Header> OpenContainer(std::string_view container, bool allowUnsigned, const memberHandler& handle,
                                   const signingKey& key) {
  auto header = check(container, key);
  if (!header) return header;
  if (!header->Verified && !allowUnsigned) return base::Fail(errSignature());
  std::string_view body = container.substr(kHeaderSize);
  bool gzip = body.size() > 2 && body[0] == '\x1F' && body[1] == '\x8B';
  auto source = gzip ? gzipSource(body) : plainSource(body);
  if (auto walked = walkTar(*source, handle); !walked) return std::unexpected(walked.error());
  return header;
}

}  // namespace clamav
