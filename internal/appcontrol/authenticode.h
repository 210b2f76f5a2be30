// The Authenticode image hash of a PE file: the digest Windows App Control
// denies a program by, taken over the image without its checksum, its
// certificate-table entry and its certificate table.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/appcontrol/state.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace appcontrol {

// Bytes read at any offset. ReadAt fills as much of buffer as there is data
// from offset on and answers the count; fewer bytes than asked mean the end of
// the data. An error is a failed read.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) const = 0;
};

// "no es un ejecutable PE".
const base::Error& ErrNotPE();

struct AuthenticodeDigests {
  std::string SHA1;    // 20 raw bytes
  std::string SHA256;  // 32 raw bytes
};

// Both digests of the first size bytes of reader, computed in one pass of
// positional reads. Any structural fault gives ErrNotPE, and so does an image
// whose sections would feed more than twice its size (overlapping sections);
// a failed read while hashing is returned as the reader gave it.
base::Result<AuthenticodeDigests> AuthenticodeHashes(const ReaderAt& reader, int64_t size);

// The deny-list entry of the file at path, whose content hash the caller
// computed. Open, status and hash errors come back unchanged.
base::Result<Entry> EntryFor(const std::string& path, const std::string& sha256, base::Time now);

// sha256 lower-cased, both digests in upper-case hex, added in UTC.
Entry NewEntry(const std::string& sha256, const std::string& path, base::Time added, const AuthenticodeDigests& digests);

}  // namespace appcontrol
