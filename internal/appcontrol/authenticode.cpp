#include "internal/appcontrol/authenticode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <cctype>
#include <cerrno>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"

namespace appcontrol {
namespace {

constexpr uint64_t kChunk = 64 * 1024;

// Reads exactly count bytes at offset; anything less is not a PE image.
base::Result<std::string> readHeader(const ReaderAt& reader, uint64_t offset, uint64_t count) {
  std::string buffer(count, '\0');
  auto n = reader.ReadAt(buffer, static_cast<int64_t>(offset));
  if (!n || *n != count) return base::Fail(ErrNotPE());
  return buffer;
}

struct span {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t index = 0;  // place in the section table, to order equal offsets
};

// Feeds both digests from [begin, end); a region cut short by the end of the
// data is fed as far as it goes.
class feeder {
 public:
  explicit feeder(const ReaderAt& reader) : reader_(reader), buffer_(kChunk, '\0') {}

  base::Status Feed(uint64_t begin, uint64_t end) {
    while (begin < end) {
      size_t want = static_cast<size_t>(std::min(kChunk, end - begin));
      auto n = reader_.ReadAt(std::span<char>(buffer_.data(), want), static_cast<int64_t>(begin));
      if (!n) return base::Fail(n.error());
      std::string_view got(buffer_.data(), *n);
      sha1_.Update(got);
      sha256_.Update(got);
      if (*n < want) return {};
      begin += *n;
    }
    return {};
  }
  AuthenticodeDigests Finish() { return {sha1_.Digest(), sha256_.Digest()}; }

 private:
  const ReaderAt& reader_;
  std::string buffer_;
  base::Hasher sha1_{base::HashKind::SHA1};
  base::Hasher sha256_{base::HashKind::SHA256};
};

// The layout read from the headers: where the checksum, the certificate-table
// entry and the headers end, the certificate table and the sections.
struct image {
  uint64_t e = 0;           // PE header offset
  uint64_t d = 0;           // data directories' offset within the optional header, minus the 32 before the entry
  uint64_t headers = 0;     // size of headers
  uint64_t certOffset = 0;  // certificate table
  uint64_t certSize = 0;
  std::vector<span> sections;  // raw data, sorted by offset
};

base::Result<image> readImage(const ReaderAt& reader, uint64_t size) {
  if (size < 64) return base::Fail(ErrNotPE());
  auto dos = readHeader(reader, 0, 64);
  if (!dos || !dos->starts_with("MZ")) return base::Fail(ErrNotPE());
  image img;
  img.e = base::LoadLE32(*dos, 60);
  if (img.e + 24 > size) return base::Fail(ErrNotPE());
  auto pe = readHeader(reader, img.e, 24);
  if (!pe || pe->compare(0, 4, std::string_view("PE\0\0", 4)) != 0) return base::Fail(ErrNotPE());
  uint64_t sectionCount = base::LoadLE16(*pe, 6);
  uint64_t optionalSize = base::LoadLE16(*pe, 20);
  if (img.e + 24 + optionalSize > size || optionalSize < 68) return base::Fail(ErrNotPE());
  auto optional = readHeader(reader, img.e + 24, optionalSize);
  if (!optional) return base::Fail(ErrNotPE());
  uint16_t magic = base::LoadLE16(*optional, 0);
  if (magic == 0x10B) {
    img.d = 96;
  } else if (magic == 0x20B) {
    img.d = 112;
  } else {
    return base::Fail(ErrNotPE());
  }
  if (optionalSize < img.d + 40) return base::Fail(ErrNotPE());
  img.certOffset = base::LoadLE32(*optional, img.d + 32);
  img.certSize = base::LoadLE32(*optional, img.d + 36);
  img.headers = base::LoadLE32(*optional, 60);
  if (img.headers > size || img.headers < img.e + 24 + img.d + 40) return base::Fail(ErrNotPE());

  uint64_t tableOffset = img.e + 24 + optionalSize;
  if (tableOffset + 40 * sectionCount > size) return base::Fail(ErrNotPE());
  auto table = readHeader(reader, tableOffset, 40 * sectionCount);
  if (!table) return base::Fail(ErrNotPE());
  for (uint64_t i = 0; i < sectionCount; ++i) {
    span s{.offset = base::LoadLE32(*table, 40 * i + 20), .size = base::LoadLE32(*table, 40 * i + 16), .index = i};
    if (s.size == 0) continue;
    // Offsets and sizes are 32-bit, so their sum cannot overflow here.
    if (s.offset + s.size > size) return base::Fail(ErrNotPE());
    img.sections.push_back(s);
  }
  std::sort(img.sections.begin(), img.sections.end(),
            [](const span& a, const span& b) { return std::tie(a.offset, a.index) < std::tie(b.offset, b.index); });
  return img;
}

}  // namespace

const base::Error& ErrNotPE() {
  static const base::Error error("no es un ejecutable PE");
  return error;
}

base::Result<AuthenticodeDigests> AuthenticodeHashes(const ReaderAt& reader, int64_t signedSize) {
  if (signedSize < 0) return base::Fail(ErrNotPE());
  const uint64_t size = static_cast<uint64_t>(signedSize);
  auto img = readImage(reader, size);
  if (!img) return base::Fail(img.error());

  // Overlapping sections are fed whole each time; bound the work so that a
  // small crafted image cannot demand far more hashing than its size.
  uint64_t total = img->headers;
  for (const span& s : img->sections) total += s.size;
  if (total > 2 * size) return base::Fail(ErrNotPE());

  const uint64_t e = img->e;
  const uint64_t certEntry = e + 24 + img->d + 32;
  feeder feed(reader);
  for (auto [begin, end] : {std::pair{uint64_t{0}, e + 88}, std::pair{e + 92, certEntry},
                            std::pair{certEntry + 8, img->headers}}) {
    if (auto s = feed.Feed(begin, end); !s) return base::Fail(s.error());
  }
  uint64_t hashedEnd = img->headers;
  for (const span& s : img->sections) {
    if (auto st = feed.Feed(s.offset, s.offset + s.size); !st) return base::Fail(st.error());
    hashedEnd = std::max(hashedEnd, s.offset + s.size);
  }
  uint64_t trailingEnd = size;
  if (img->certSize != 0 && img->certOffset >= hashedEnd && img->certOffset + img->certSize <= size) {
    trailingEnd = img->certOffset;
  }
  if (hashedEnd < trailingEnd) {
    if (auto s = feed.Feed(hashedEnd, trailingEnd); !s) return base::Fail(s.error());
  }
  return feed.Finish();
}

namespace {

class fileReader : public ReaderAt {
 public:
  explicit fileReader(int fd) : fd_(fd) {}
  base::Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) const override {
    size_t done = 0;
    while (done < buffer.size()) {
      ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, offset + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError("leer el archivo", errno));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

std::string upperHex(std::string_view digest) {
  std::string hex = base::HexEncode(digest);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

}  // namespace

base::Result<Entry> EntryFor(const std::string& path, const std::string& sha256, base::Time now) {
  // The file may be anyone's: no symbolic link is followed and only a
  // regular file is read.
  auto fd = base::OpenNoFollow(path);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::ErrnoError("leer el estado de " + path, errno));
  auto digests = AuthenticodeHashes(fileReader(fd->get()), st.st_size);
  if (!digests) return base::Fail(digests.error());
  return NewEntry(sha256, path, now, *digests);
}

Entry NewEntry(const std::string& sha256, const std::string& path, base::Time added, const AuthenticodeDigests& digests) {
  return {.SHA256 = base::ToLowerASCII(sha256),
          .AuthSHA1 = upperHex(digests.SHA1),
          .AuthSHA256 = upperHex(digests.SHA256),
          .Path = path,
          .Added = added.UTC()};
}

}  // namespace appcontrol
