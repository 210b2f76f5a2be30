// Signed ClamAV containers (.cvd, .cld, .cud): a 512-byte text header, then a
// tar archive, gzip-compressed or not. The header carries the MD5 of the body
// and ClamAV's RSA signature of that MD5.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clamav/stats.h"

namespace clamav {

inline constexpr size_t kHeaderSize = 512;

// The RSA public key that signs containers, as two decimal numbers.
struct signingKey {
  std::string_view modulus;
  std::string_view exponent;
};

// ClamAV's published key for its official databases.
const signingKey& officialKey();

// Reads the 512 header bytes; on an error no header is returned.
base::Result<Header> ParseHeader(std::string_view header);

// The number written by a signature text: radix-64 digits, the last character
// the most significant. Big-endian bytes without leading zeros; none when a
// character is outside the alphabet.
std::optional<std::string> decodeSignature(std::string_view text);

// True when the signature decodes, under key, to the MD5 written as 32 hex digits.
bool VerifyDSig(std::string_view md5, std::string_view dsig, const signingKey& key = officialKey());

// Checks header, digest and signature without opening the archive; success
// only when the container verifies.
base::Result<Header> Verify(std::string_view container, const signingKey& key = officialKey());

// Verify for a container in a file, read from fd (by position, from its
// start) a piece at a time, so that memory does not grow with its size.
base::Result<Header> VerifyFile(int fd, const signingKey& key = officialKey());

// Called for each regular file of the archive with its name and contents.
using memberHandler = std::function<base::Status(const std::string& name, std::istream& contents)>;

// Checks the container (an unverified one is refused unless allowUnsigned),
// then hands each regular file of its archive to handle.
base::Result<Header> OpenContainer(std::string_view container, bool allowUnsigned, const memberHandler& handle,
                                   const signingKey& key = officialKey());

}  // namespace clamav
