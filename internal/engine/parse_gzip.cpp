/*
 * Decodes gzip input into a group of facts and the decompressed content. parseGzip takes the name
 * and declared size straight from the raw bytes, then has gunzip walk the members, each checked by
 * gunzipMember from header to trailer. The members share one output allowance, each getting what
 * the earlier ones left. Failures travel up as results, and parseGzip turns them into facts and
 * warnings, except that input shorter than a header raises parseError.
 */
#include "internal/engine/parse_gzip.h"

#include <zlib.h>

#include <algorithm>

#include "internal/engine/inflate.h"
#include "internal/engine/parse_error.h"
#include "internal/engine/reader.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

constexpr int64_t kHeaderSize = 10;
constexpr int64_t kTrailerSize = 8;
constexpr uint8_t kMethodDeflate = 8;
constexpr uint8_t kFlagHeaderCRC = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagsReserved = 0xE0;
constexpr size_t kMaxNameBytes = 1024;

// The whole stream may decompress to at most 16 MiB; an oversized stream that
// also compresses more than 200 to 1 is a bomb.
constexpr int64_t kOutputCap = 16777216;
constexpr double kBombRatio = 200;
// A trailer (and so a declared size) needs at least a header and 8 bytes.
constexpr int64_t kMinForDeclaredSize = 18;

// crc32_z takes a size_t length, so a long buffer needs no splitting into pieces.
uint32_t crc32Of(std::string_view bytes) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Reads three bytes unchecked; the caller must have tested the length first.
bool isMagic(std::string_view b) {
  return static_cast<uint8_t>(b[0]) == 0x1F && static_cast<uint8_t>(b[1]) == 0x8B &&
         static_cast<uint8_t>(b[2]) == kMethodDeflate;
}

// Moves h just past the zero byte that ends a name or comment field.
bool skipZeroTerminated(std::string_view b, int64_t& h) {
  // An extra field's declared length is not checked before this call, so h may already lie past
  // the end.
  if (h >= static_cast<int64_t>(b.size())) return false;
  size_t zero = b.find('\0', static_cast<size_t>(h));
  if (zero == std::string_view::npos) return false;
  h = static_cast<int64_t>(zero) + 1;
  return true;
}

// The end of the member header, or -1 when the header is damaged.
int64_t headerEnd(std::string_view b) {
  const int64_t size = static_cast<int64_t>(b.size());
  if (size < kHeaderSize || !isMagic(b)) return -1;
  reader r(b, false, "gzip");
  uint8_t flags = r.u8(3);
  if (flags & kFlagsReserved) return -1;
  // The optional fields follow the fixed header in this order, and each step starts where the last
  // one left h, so the steps cannot be swapped.
  int64_t h = kHeaderSize;
  if (flags & kFlagExtra) {
    if (size < kHeaderSize + 2) return -1;
    // Ten header bytes, two for the length, then the field itself: a length of 6 puts h at 18.
    h = kHeaderSize + 2 + r.u16(10);
  }
  if ((flags & kFlagName) && !skipZeroTerminated(b, h)) return -1;
  if ((flags & kFlagComment) && !skipZeroTerminated(b, h)) return -1;
  if (flags & kFlagHeaderCRC) {
    // The stored value is the low 16 bits of the CRC-32 of all header bytes before it, so it is
    // compared before h moves over it.
    if (!r.fits(h, 2) || r.u16(h) != (crc32Of(b.substr(0, static_cast<size_t>(h))) & 0xFFFF)) return -1;
    h += 2;
  }
  // Catches an extra field that claims to run past the end when no later field has tested h. An h
  // equal to size passes and leaves empty deflate data.
  return h > size ? -1 : h;
}

}  // namespace

const base::Error& errGzipCorrupt() {
  static const base::Error e("gzip corrupto");
  return e;
}

base::Result<gzipMember> gunzipMember(const scanCtx& ctx, std::string_view bytes, int64_t limit) {
  int64_t h = headerEnd(bytes);
  if (h < 0) return base::Fail(errGzipCorrupt());
  std::string_view deflated = bytes.substr(static_cast<size_t>(h));
  inflater& source = inflaterFrom(ctx, deflated);
  base::Result<std::string> output = inflateAll(ctx, source, limit);
  if (!output) return base::Fail(output.error());
  // The trailer starts where the inflater stopped, so consumed() is read only after inflateAll has
  // succeeded.
  reader trailer(deflated.substr(source.consumed()), false, "gzip");
  // The size field holds the length modulo 2^32, hence the cast before comparing.
  if (!trailer.fits(0, kTrailerSize) || trailer.u32(0) != crc32Of(*output) ||
      trailer.u32(4) != static_cast<uint32_t>(output->size()))
    return base::Fail(errGzipCorrupt());
  // rest is a view into the caller's bytes, which must outlive it.
  return gzipMember{std::move(*output), trailer.data().substr(kTrailerSize)};
}

base::Result<std::string> gunzip(const scanCtx& ctx, std::string_view bytes, int64_t limit) {
  std::string all;
  for (;;) {
    // With a limit of 16 MiB and a first member of 10 MiB, the second may yield 6 MiB.
    base::Result<gzipMember> member = gunzipMember(ctx, bytes, limit - static_cast<int64_t>(all.size()));
    if (!member) return base::Fail(member.error());
    if (all.empty()) {
      all = std::move(member->output);
    } else {
      all += member->output;
    }
    bytes = member->rest;
    // Anything else after a member is taken as another header, so stray text there fails the whole
    // call and drops the output gathered so far.
    if (bytes.empty() || bytes[0] == '\0') return all;
  }
}

// Looks at neither the magic nor the checksums, so a damaged stream can still yield its name.
std::optional<std::string> gzipOriginalName(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  reader r(bytes, false, "gzip");
  uint8_t flags = r.u8(3);
  int64_t start = kHeaderSize;
  if (flags & kFlagExtra) {
    if (bytes.size() < kHeaderSize + 2) return std::nullopt;
    start = kHeaderSize + 2 + r.u16(10);
  }
  if (!(flags & kFlagName) || start >= r.size()) return std::nullopt;
  size_t zero = bytes.find('\0', static_cast<size_t>(start));
  if (zero == std::string_view::npos) return std::nullopt;
  size_t length = zero - static_cast<size_t>(start);
  if (length == 0 || length > kMaxNameBytes) return std::nullopt;
  return latin1(bytes.substr(static_cast<size_t>(start), length));
}

gzipParse parseGzip(const scanCtx& ctx, std::string_view bytes) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  if (size < kHeaderSize) throw parseError("Cabecera gzip truncada.");
  gzipParse out;
  if (std::optional<std::string> name = gzipOriginalName(bytes)) {
    out.info.originalName = std::move(*name);
    out.info.hasName = true;
  }
  std::optional<int64_t> declared;
  // These are the last four bytes whatever they hold: the last member's size, or part of any data
  // that trails it.
  if (size >= kMinForDeclaredSize) declared = reader(bytes, false, "gzip").u32(size - 4);

  base::Result<std::string> content = gunzip(ctx, bytes, kOutputCap);
  // Going over the cap is kept apart from damage: the group still says ok, with oversized set.
  bool oversized = !content && content.error().Is(errOutputOverLimit());
  bool damaged = !content && !oversized;
  // An oversized stream holds more than the cap, so a smaller declared size is raised to it.
  // Without a larger declared size, inputs of up to 83,886 bytes exceed the ratio.
  double expansion = static_cast<double>(std::max(declared.value_or(0), kOutputCap)) / static_cast<double>(size);
  bool bomb = oversized && expansion > kBombRatio;

  std::vector<std::string> warnings;
  if (damaged) warnings.emplace_back("Flujo gzip corrupto o truncado.");
  if (oversized) warnings.emplace_back("Contenido gzip mayor que el límite.");

  Fact g = Fact::object();
  g.set("format", "gzip");
  g.set("ok", !damaged);
  g.set("originalName", out.info.hasName ? Fact(out.info.originalName) : Fact());
  g.set("decompressedSize", content ? Fact(static_cast<int64_t>(content->size())) : Fact());
  g.set("declaredSize", declared ? Fact(*declared) : Fact());
  g.set("oversized", oversized);
  g.set("bomb", bomb);
  g.set("warnings", Fact::texts(warnings));
  out.group = std::move(g);
  // Moved last, because the group above still reads the content's size.
  if (content) out.info.payload = std::move(*content);
  return out;
}

}  // namespace engine
