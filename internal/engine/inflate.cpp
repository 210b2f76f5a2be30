#include "internal/engine/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>

namespace engine {
namespace {

constexpr size_t kReadStep = 32768;
// The most one read of inflateAll writes between two deadline checks.
constexpr size_t kMaxReadStep = size_t{1} << 20;
constexpr size_t kHeadInitialCapacity = 65536;
// zlib counts input in 32-bit units; larger sources are fed in pieces.
constexpr size_t kMaxFeed = size_t{1} << 30;

const base::Error& errDeflateTruncated() {
  static const base::Error e("flujo deflate truncado");
  return e;
}

const base::Error& errDeflateCorrupt() {
  static const base::Error e("flujo deflate corrupto");
  return e;
}

}  // namespace

struct inflater::zstate {
  z_stream s{};
  std::string_view src;
  size_t fed = 0;  // source bytes handed to zlib so far
  bool finished = false;

  void start(std::string_view source) {
    src = source;
    fed = 0;
    finished = false;
    s.next_in = nullptr;
    s.avail_in = 0;
  }
  void refill() {
    size_t piece = std::min(src.size() - fed, kMaxFeed);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src.data() + fed));
    s.avail_in = static_cast<uInt>(piece);
    fed += piece;
  }
};

inflater::inflater(std::string_view source, framing f) : z_(std::make_unique<zstate>()) {
  int windowBits = f == framing::kRaw ? -MAX_WBITS : MAX_WBITS;
  if (inflateInit2(&z_->s, windowBits) != Z_OK) throw std::bad_alloc();
  z_->start(source);
}

inflater::~inflater() { inflateEnd(&z_->s); }

bool inflater::reset(std::string_view source) {
  if (inflateReset(&z_->s) != Z_OK) return false;
  z_->start(source);
  return true;
}

void inflater::extend(std::string_view longer) { z_->src = longer; }

size_t inflater::consumed() const { return z_->fed - z_->s.avail_in; }

inflater::chunk inflater::read(char* out, size_t capacity) {
  zstate& z = *z_;
  capacity = std::min<size_t>(capacity, UINT_MAX);
  if (z.finished) return {0, state::kEnd};
  z.s.next_out = reinterpret_cast<Bytef*>(out);
  z.s.avail_out = static_cast<uInt>(capacity);
  while (z.s.avail_out > 0) {
    if (z.s.avail_in == 0 && z.fed < z.src.size()) z.refill();
    int rc = ::inflate(&z.s, Z_NO_FLUSH);
    size_t written = capacity - z.s.avail_out;
    if (rc == Z_STREAM_END) {
      z.finished = true;
      return {written, state::kEnd};
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return {written, state::kCorrupt};
    // Room left for output but no input left: the source stops inside the stream.
    if (z.s.avail_out > 0 && z.s.avail_in == 0 && z.fed == z.src.size()) return {written, state::kTruncated};
  }
  return {capacity, state::kMore};
}

const base::Error& errOutputOverLimit() {
  static const base::Error e("salida mayor que el límite");
  return e;
}

inflater& inflaterFrom(const scanCtx& ctx, std::string_view source) {
  if (!ctx.flate || !ctx.flate->reset(source)) ctx.flate = std::make_shared<inflater>(source);
  return *ctx.flate;
}

base::Result<inflatedHead> inflateHead(const scanCtx& ctx, std::string_view compressed, size_t n, int64_t cap) {
  inflatedHead head;
  head.bytes.reserve(std::min(n, kHeadInitialCapacity));
  if (auto ended = inflateMore(ctx, inflaterFrom(ctx, compressed), n, cap, head); !ended) return base::Fail(ended.error());
  return head;
}

base::Result<bool> inflateMore(const scanCtx& ctx, inflater& source, size_t n, int64_t cap, inflatedHead& head) {
  // Output past the kept head only counts: it lands in scratch memory that is never cleared.
  std::unique_ptr<char[]> buf(new char[kReadStep]);
  for (;;) {
    inflater::chunk c = source.read(buf.get(), kReadStep);
    size_t keep = std::min(c.size, n - head.bytes.size());
    head.bytes.append(buf.get(), keep);
    head.total += static_cast<int64_t>(c.size);
    if (head.total > cap) return base::Fail("salida inflada demasiado grande");
    if (c.st == inflater::state::kEnd) return true;
    if (c.st == inflater::state::kTruncated) return false;
    if (c.st == inflater::state::kCorrupt) return base::Fail(errDeflateCorrupt());
    ctx.check();
  }
}

base::Result<std::string> inflateAll(const scanCtx& ctx, inflater& source, int64_t limit) {
  std::string out;
  // Each read doubles the output so far (from kReadStep up to kMaxReadStep):
  // zlib copies the last 32 KiB of every read into its window, so few long
  // reads copy less, and the string is never cleared before zlib writes over
  // it. One byte past the limit is enough to refuse, so no read goes further.
  const size_t ceiling = limit < 0 ? 1 : static_cast<size_t>(std::min<int64_t>(limit, INT64_MAX - 1)) + 1;
  for (;;) {
    const size_t kept = out.size();
    const size_t step = std::min({std::max(kReadStep, kept), kMaxReadStep, ceiling - kept});  // kept <= limit here
    inflater::chunk c{};
    out.resize_and_overwrite(kept + step, [&](char* p, size_t) {
      c = source.read(p + kept, step);
      return kept + c.size;
    });
    if (static_cast<int64_t>(out.size()) > limit) return base::Fail(errOutputOverLimit());
    switch (c.st) {
      case inflater::state::kEnd:
        return out;
      case inflater::state::kTruncated:
        return base::Fail(errDeflateTruncated());
      case inflater::state::kCorrupt:
        return base::Fail(errDeflateCorrupt());
      case inflater::state::kMore:
        break;
    }
    ctx.check();
  }
}

}  // namespace engine
