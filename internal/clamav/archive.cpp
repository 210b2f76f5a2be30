/*
 * Walks a tar archive front to back and hands each regular file to a callback as an std::istream,
 * pulling bytes from memory or from a gzip decompressor. walkTar drives everything: it reads
 * 512-byte headers, holds long names and PAX values for the entry that follows, and wraps the
 * contents in an entryBuffer. Headers and contents come from one source that cannot seek, so bytes
 * the callback leaves unread have to be skipped before the next header. Source errors travel up as
 * results, except inside the istream, where entryBuffer keeps them until the callback returns.
 */
#include "internal/clamav/archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

namespace clamav {

namespace {

constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kBlock = 512;
// Long names and extended headers are metadata; nothing honest comes near this.
constexpr int64_t kMaxMetadata = 1 << 20;
// Sizes stay far enough from the top of int64_t that rounding up to a block cannot overflow.
constexpr int64_t kMaxEntry = INT64_MAX / 2;

base::Error errTarHeader() { return base::Error("tar: cabecera no válida"); }
base::Error errUnexpectedEnd() { return base::Error("tar: el archivo termina antes de tiempo"); }

// Borrows the bytes, so the memory behind the view must outlive the source. Once rest_ is empty,
// read clamps n to 0 and thereby reports the end.
class memorySource : public byteStream {
 public:
  explicit memorySource(std::string_view bytes) : rest_(bytes) {}
  base::Result<size_t> read(char* out, size_t n) override {
    n = std::min(n, rest_.size());
    std::memcpy(out, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// Borrows the compressed bytes as well. zlib keeps a pointer back to stream_, so the object must
// stay at the address where it was built.
class gzipReader : public byteStream {
 public:
  explicit gzipReader(std::string_view bytes) : buffer_(kBufferSize) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = 0;
    rest_ = bytes;
    // Adding 16 to the window bits makes zlib accept only the gzip wrapper and check its trailer.
    // No input is offered yet; the first refill supplies it.
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~gzipReader() override {
    if (ready_) inflateEnd(&stream_);
  }

  base::Result<size_t> read(char* out, size_t n) override {
    if (!ready_) return base::Fail("gzip: no se pudo iniciar el descompresor");
    size_t got = 0;
    while (got < n) {
      if (pos_ < filled_) {
        size_t take = std::min(n - got, filled_ - pos_);
        std::memcpy(out + got, buffer_.data() + pos_, take);
        pos_ += take;
        got += take;
        continue;
      }
      // Tested only once the buffer is drained, because the refill that sets done_ may also have
      // produced the last bytes.
      if (done_) break;
      if (auto status = refill(); !status) return std::unexpected(status.error());
    }
    return got;
  }

 private:
  // Feeds the input in pieces that fit zlib's 32-bit counters.
  void feed() {
    // A new piece is handed over only when zlib has used up the last one, since next_in is
    // overwritten. An input of 3 GiB goes in as three pieces.
    if (stream_.avail_in > 0 || rest_.empty()) return;
    size_t piece = std::min<size_t>(rest_.size(), 1u << 30);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest_.data()));
    stream_.avail_in = static_cast<uInt>(piece);
    rest_.remove_prefix(piece);
  }

  base::Status refill() {
    // Output is overwritten from the start of the buffer, so read must have copied it all out
    // first. A refill may succeed with no output; read then just calls again.
    pos_ = filled_ = 0;
    feed();
    stream_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
    stream_.avail_out = static_cast<uInt>(buffer_.size());
    int rc = inflate(&stream_, Z_NO_FLUSH);
    filled_ = buffer_.size() - stream_.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow, as gzip allows; anything else there is an error.
      feed();
      // Input left here belongs to a further member. inflateReset keeps next_in and avail_in, so
      // decoding resumes at the byte after the trailer.
      if (stream_.avail_in == 0) {
        done_ = true;
      } else if (inflateReset(&stream_) != Z_OK) {
        return base::Fail("gzip: no se pudo continuar");
      }
      return {};
    }
    if (rc == Z_DATA_ERROR) {
      std::string detail = stream_.msg ? stream_.msg : "datos dañados";
      return base::Fail(started_ ? "gzip: " + detail : "gzip: cabecera no válida");
    }
    // zlib could make no progress. With all input consumed the member was cut off before its
    // trailer; empty input ends here too, as an error and not as an empty stream.
    if (rc == Z_BUF_ERROR && filled_ == 0) {
      if (stream_.avail_in == 0 && rest_.empty()) return base::Fail("gzip: el flujo termina antes de tiempo");
      return base::Fail("gzip: datos dañados");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail("gzip: error del descompresor");
    started_ = true;
    return {};
  }

  // Zero-initialised because inflateInit2 reads the allocator fields, and null there selects
  // zlib's own.
  z_stream stream_{};
  std::string_view rest_;
  std::vector<char> buffer_;
  size_t pos_ = 0, filled_ = 0;
  bool ready_ = false, done_ = false, started_ = false;
};

// Reads exactly n bytes; false at the end of the source.
base::Result<bool> readFull(byteStream& source, char* out, size_t n) {
  // An end before the first byte is left to the caller to judge, while an end after, say, 300 of
  // 512 bytes is an error. With n of 0 the result is true and the source is not touched.
  size_t got = 0;
  while (got < n) {
    auto r = source.read(out + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) {
      if (got == 0) return false;
      return std::unexpected(errUnexpectedEnd());
    }
    got += *r;
  }
  return true;
}

base::Status skip(byteStream& source, int64_t n) {
  char scratch[8192];
  while (n > 0) {
    size_t piece = static_cast<size_t>(std::min<int64_t>(n, sizeof scratch));
    auto r = readFull(source, scratch, piece);
    if (!r) return std::unexpected(r.error());
    // Inside an entry even an end at a piece boundary means truncation, so readFull's false
    // becomes an error.
    if (!*r) return std::unexpected(errUnexpectedEnd());
    n -= static_cast<int64_t>(piece);
  }
  return {};
}

// A numeric header field: octal text padded with blanks or NULs, or a
// big-endian binary number flagged by the top bit of its first byte.
bool numeric(std::string_view field, int64_t& out) {
  if (!field.empty() && (static_cast<uint8_t>(field[0]) & 0x80)) {
    if (static_cast<uint8_t>(field[0]) & 0x40) return false;  // negative
    uint64_t v = static_cast<uint8_t>(field[0]) & 0x3F;
    for (size_t i = 1; i < field.size(); ++i) {
      // Checked before the shift: a value below 2^55 stays below 2^63 after gaining eight bits, so
      // nothing is lost off the top.
      if (v >> 55) return false;
      v = v << 8 | static_cast<uint8_t>(field[i]);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  while (!field.empty() && (field.front() == ' ' || field.front() == '\0')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\0')) field.remove_suffix(1);
  // Padding is stripped only at the ends, so a blank between digits fails. A field of nothing but
  // padding counts as 0, and "00000001750" gives 1000.
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7' || v >> 60) return false;
    v = v << 3 | static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

// A name that fills its field has no NUL; find then returns npos and substr takes the whole field.
std::string cString(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// Unlike the engine's tar reader (engine/parse_tar_header.cpp), which judges
// headers by the facts' stricter rules, this reads containers as ClamAV's
// loader does: a signed-byte checksum from old tar programs is accepted too.
bool checksumOK(const char* block) {
  int64_t stored;
  if (!numeric(std::string_view(block + 148, 8), stored)) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The checksum is defined with its own eight bytes read as blanks. The two sums differ by 256
    // for each byte of 0x80 or more: 0xE9 adds 233 to one and -23 to the other.
    char c = i >= 148 && i < 156 ? ' ' : block[i];
    unsignedSum += static_cast<uint8_t>(c);
    signedSum += static_cast<int8_t>(c);
  }
  return stored == unsignedSum || stored == signedSum;
}

// "path" and "size" of a PAX extended header: records of "LEN key=value\n".
base::Status applyPAX(std::string_view records, std::string& path, int64_t& size) {
  while (!records.empty()) {
    size_t blank = records.find(' ');
    if (blank == std::string_view::npos || blank == 0) return base::Fail(errTarHeader());
    int64_t len = 0;
    for (char c : records.substr(0, blank)) {
      if (c < '0' || c > '9' || len > kMaxMetadata) return base::Fail(errTarHeader());
      len = len * 10 + (c - '0');
    }
    // LEN counts its own digits, the blank and the newline. In "12 path=a/b\n" the blank is at 2
    // and the record is the 12 - 2 - 2 = 8 bytes after it. The first test keeps that subtraction
    // from going below zero.
    if (len <= static_cast<int64_t>(blank) + 1 || static_cast<size_t>(len) > records.size() ||
        records[static_cast<size_t>(len) - 1] != '\n')
      return base::Fail(errTarHeader());
    std::string_view record = records.substr(blank + 1, static_cast<size_t>(len) - blank - 2);
    records.remove_prefix(static_cast<size_t>(len));
    size_t eq = record.find('=');
    if (eq == std::string_view::npos) return base::Fail(errTarHeader());
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "size") {
      int64_t v = 0;
      if (value.empty()) return base::Fail(errTarHeader());
      for (char c : value) {
        if (c < '0' || c > '9' || v > INT64_MAX / 10 - 9) return base::Fail(errTarHeader());
        v = v * 10 + (c - '0');
      }
      size = v;
    }
  }
  return {};
}

// The contents of one entry as a stream; a source error is kept for the walk
// and puts the reading stream in its bad state, so a member cut short never
// reads as one that ended.
class entryBuffer : public std::streambuf {
 public:
  entryBuffer(byteStream& source, int64_t size) : source_(source), left_(size) {}
  // Set after construction, since the istream itself needs the finished buffer first.
  void readBy(std::istream& in) { reader_ = &in; }
  // Bytes not yet taken from the source, which is what the walk must skip. Bytes buffered here but
  // unread by the handler no longer count.
  int64_t left() const { return left_; }
  const std::optional<base::Error>& error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0 || error_) return traits_type::eof();
    // Capped at left_ so that the padding and the next header stay in the source.
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, sizeof buffer_));
    auto r = readFull(source_, buffer_, want);
    if (!r || !*r) {
      error_ = r ? errUnexpectedEnd() : r.error();
      if (reader_) reader_->setstate(std::ios_base::badbit);
      return traits_type::eof();
    }
    left_ -= static_cast<int64_t>(want);
    setg(buffer_, buffer_, buffer_ + want);
    return traits_type::to_int_type(*gptr());
  }

 private:
  byteStream& source_;
  int64_t left_;
  std::istream* reader_ = nullptr;
  std::optional<base::Error> error_;
  char buffer_[64 << 10];
};

}  // namespace

std::unique_ptr<byteStream> plainSource(std::string_view bytes) { return std::make_unique<memorySource>(bytes); }
std::unique_ptr<byteStream> gzipSource(std::string_view bytes) { return std::make_unique<gzipReader>(bytes); }

base::Status walkTar(byteStream& source, const memberHandler& handle) {
  static const char zero[kBlock] = {};
  std::string longName;
  std::string paxPath;
  // -1 means no PAX size was given, as 0 is a valid one.
  int64_t paxSize = -1;
  char block[kBlock];
  while (true) {
    auto got = readFull(source, block, kBlock);
    if (!got) return std::unexpected(got.error());
    if (!*got) return {};
    if (std::memcmp(block, zero, kBlock) == 0) {
      // Two zero blocks end the archive; one at the very end does too.
      auto next = readFull(source, block, kBlock);
      if (!next) return std::unexpected(next.error());
      if (!*next || std::memcmp(block, zero, kBlock) == 0) return {};
      return base::Fail(errTarHeader());
    }
    int64_t size;
    if (!checksumOK(block) || !numeric(std::string_view(block + 124, 12), size) || size > kMaxEntry)
      return base::Fail(errTarHeader());
    char type = block[156];
    // Contents fill whole blocks: 1000 bytes take 1024, and the outer remainder keeps 1024 at 1024
    // instead of adding an empty block.
    int64_t padded = size + (kBlock - size % kBlock) % kBlock;

    if (type == 'L' || type == 'x' || type == 'g' || type == 'K') {
      if (size > kMaxMetadata) return base::Fail(errTarHeader());
      std::string data(static_cast<size_t>(padded), '\0');
      auto r = readFull(source, data.data(), data.size());
      if (!r) return std::unexpected(r.error());
      if (!*r) return std::unexpected(errUnexpectedEnd());
      // The padding is read to reach the next header but must go before parsing, or applyPAX would
      // refuse its NULs as a malformed record.
      data.resize(static_cast<size_t>(size));
      if (type == 'L') longName = cString(data);
      if (type == 'x') {
        if (auto s = applyPAX(data, paxPath, paxSize); !s) return s;
      }
      continue;
    }

    std::string name = cString(std::string_view(block, 100));
    if (std::string_view(block + 257, 5) == "ustar") {
      std::string prefix = cString(std::string_view(block + 345, 155));
      // GNU archives keep other fields where ustar has its prefix.
      if (!prefix.empty() && std::string_view(block + 257, 8) != std::string_view("ustar  \0", 8))
        name = prefix + "/" + name;
    }
    // The PAX path is applied last and so wins over the long name, which wins over the header's
    // own fields.
    if (!longName.empty()) name = std::move(longName);
    if (!paxPath.empty()) name = std::move(paxPath);
    if (paxSize > kMaxEntry) return base::Fail(errTarHeader());
    if (paxSize >= 0) {
      size = paxSize;
      padded = size + (kBlock - size % kBlock) % kBlock;
    }
    // Reset before the type is looked at, so that values meant for a directory or link do not pass
    // to the next file. The clears also empty strings left unspecified by the moves.
    longName.clear();
    paxPath.clear();
    paxSize = -1;

    bool regular = type == '0' || (type == '\0' && !name.ends_with("/"));
    if (!regular) {
      if (auto s = skip(source, padded); !s) return s;
      continue;
    }
    entryBuffer contents(source, size);
    std::istream in(&contents);
    contents.readBy(in);
    base::Status result = handle(name, in);
    // Looked at before the handler's result, because a handler that met a cut stream may report
    // success or only a secondary error.
    if (contents.error()) return base::Fail(base::Error::Wrap(name, *contents.error()));
    if (!result) return base::Fail(base::Error::Wrap(name, result.error()));
    // For 1000 bytes of which the handler read none, this skips 1000 + 24. Had it read a single
    // byte, the buffer would have fetched all 1000 and only 24 would remain.
    if (auto s = skip(source, contents.left() + (padded - size)); !s) return s;
  }
}

}  // namespace clamav
