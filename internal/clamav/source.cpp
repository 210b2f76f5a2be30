/*
 * Serves clipped byte ranges from memory, from a file, or from text normalised on the fly. The
 * file and memory sources answer directly, while the normalised source pulls raw bytes from
 * another source and passes them through normalizeInto. For a large input its constructor walks
 * the raw bytes once to count the text and record checkpoints, and later reads resume from the
 * nearest one. The whitespace state must travel with the offsets, or text made from a checkpoint
 * would differ from the text counted.
 */
#include "internal/clamav/source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/errno_error.h"
#include "internal/clamav/program.h"

namespace clamav {

namespace {

constexpr int64_t kCheckpointEvery = 64 << 10;

// [at, at + len) clipped to [0, size).
size_t clipped(int64_t at, size_t len, int64_t size) {
  if (at < 0 || at >= size) return 0;
  return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), size - at));
}

}  // namespace

std::string_view memorySource::read(int64_t at, size_t len, std::string&) {
  size_t n = clipped(at, len, size());
  return n == 0 ? std::string_view() : data_.substr(static_cast<size_t>(at), n);
}

std::string_view fileSource::read(int64_t at, size_t len, std::string& scratch) {
  size_t n = clipped(at, len, size_);
  scratch.resize(n);
  size_t got = 0;
  // pread may return fewer bytes than asked, so the loop goes on until the range is full. The
  // first error is kept, and from then on no read is attempted.
  while (got < n && !error_) {
    ssize_t r = ::pread(fd_, scratch.data() + got, n - got, at + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) error_ = base::ErrnoError("read " + path_, errno);
    else if (r == 0) error_ = base::Error("read " + path_ + ": el archivo se acortó durante el análisis");
    else got += static_cast<size_t>(r);
  }
  // Scratch may still hold bytes of an earlier read, so the part not read is cleared.
  if (got < n) std::memset(scratch.data() + got, 0, n - got);
  return scratch;
}

// Drops NUL bytes, lowers letters and turns each whitespace run into one space. A NUL does not end
// a run: "A \0 B" becomes "a b" and returns 3.
size_t normalizeInto(std::string_view bytes, bool& inSpace, std::string* out) {
  size_t written = 0;
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b == 0x00) continue;
    bool space = (b >= 0x09 && b <= 0x0D) || b == 0x20;
    if (space && inSpace) continue;
    if (out) out->push_back(space ? ' ' : static_cast<char>(lower(b)));
    ++written;
    inSpace = space;
  }
  return written;
}

normalizedSource::normalizedSource(byteSource& raw, size_t chunk)
    : raw_(raw), chunk_(std::max<size_t>(chunk, 1)) {
  const int64_t n = raw.size();
  bool inSpace = false;
  if (n <= static_cast<int64_t>(chunk_)) {
    // One chunk: the text is made once and kept.
    whole_.reserve(static_cast<size_t>(n));
    normalizeInto(raw.read(0, chunk_, rawScratch_), inSpace, &whole_);
    rawScratch_ = std::string();
    size_ = static_cast<int64_t>(whole_.size());
    held_ = true;
    return;
  }
  checkpoints_.push_back({});
  for (int64_t at = 0; at < n;) {
    std::string_view bytes = raw.read(at, chunk_, rawScratch_);
    if (bytes.empty()) break;
    // Checkpoints fall on multiples of kCheckpointEvery within each chunk.
    for (size_t k = 0; k < bytes.size();) {
      // Steps end at a checkpoint or at the end of the chunk. With chunks of 100000 bytes the
      // steps are 65536 and 34464, then 31072 to reach 131072.
      size_t step = static_cast<size_t>(std::min<int64_t>(kCheckpointEvery - (at + k) % kCheckpointEvery,
                                                          static_cast<int64_t>(bytes.size() - k)));
      size_ += static_cast<int64_t>(normalizeInto(bytes.substr(k, step), inSpace, nullptr));
      k += step;
      if ((at + static_cast<int64_t>(k)) % kCheckpointEvery == 0) {
        checkpoints_.push_back({at + static_cast<int64_t>(k), size_, inSpace});
      }
    }
    at += static_cast<int64_t>(bytes.size());
  }
}

std::string_view normalizedSource::read(int64_t at, size_t len, std::string& scratch) {
  size_t n = clipped(at, len, size_);
  if (held_) return std::string_view(whole_).substr(n == 0 ? 0 : static_cast<size_t>(at), n);
  scratch.clear();
  if (n == 0) return scratch;
  scratch.reserve(n);
  // The last checkpoint at or before the wanted text offset.
  auto it = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), at,
                             [](int64_t v, const checkpoint& c) { return v < c.text; });
  // The constructor's first checkpoint has text offset 0 and at is not negative here, so a
  // previous entry exists.
  const checkpoint& from = *std::prev(it);
  int64_t text = from.text;
  bool inSpace = from.inSpace;
  std::string piece;
  // Small raw pieces, so that a short read does not normalise a whole chunk.
  const size_t step = std::min<size_t>(chunk_, kCheckpointEvery);
  for (int64_t r = from.raw; scratch.size() < n && r < raw_.size();) {
    std::string_view bytes = raw_.read(r, step, rawScratch_);
    if (bytes.empty()) break;
    r += static_cast<int64_t>(bytes.size());
    piece.clear();
    normalizeInto(bytes, inSpace, &piece);
    // Keep the part of this piece that falls in [at, at + n).
    int64_t pieceEnd = text + static_cast<int64_t>(piece.size());
    if (pieceEnd > at) {
      // Only the first piece kept can start before at: with text 50 and at 70, 20 bytes are
      // skipped; later pieces skip none.
      size_t skip = static_cast<size_t>(std::max<int64_t>(at - text, 0));
      scratch.append(piece, skip, n - scratch.size());
    }
    text = pieceEnd;
  }
  return scratch;
}

}  // namespace clamav
