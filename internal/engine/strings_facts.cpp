#include "internal/engine/strings_facts.h"

#include <algorithm>
#include <array>

#include "internal/base/unicode.h"

namespace engine {
namespace {

constexpr size_t kMinRun = 4;

bool printable(unsigned char b) { return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E); }

// printable as a table, for the byte loops below.
const std::array<bool, 256> kPrintable = [] {
  std::array<bool, 256> t{};
  for (size_t b = 0; b < t.size(); ++b) t[b] = printable(static_cast<unsigned char>(b));
  return t;
}();

// Collects runs and tells the passes when the cap is reached.
class runSink {
 public:
  runSink(extractedStrings& out, int64_t maxCount) : out_(out), maxCount_(maxCount) {}
  bool full() const { return out_.count >= maxCount_; }
  void emit(std::string_view run) {
    if (out_.count > 0) out_.text += '\n';
    out_.text += run;
    ++out_.count;
  }

 private:
  extractedStrings& out_;
  int64_t maxCount_;
};

void singleBytePass(std::string_view b, runSink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const size_t n = b.size();
  for (size_t i = 0; i < n && !sink.full();) {
    while (i < n && !kPrintable[p[i]]) ++i;
    const size_t start = i;
    while (i < n && kPrintable[p[i]]) ++i;
    if (i - start >= kMinRun) sink.emit(b.substr(start, i - start));
  }
}

// Little-endian UTF-16 runs at even offsets: a printable byte followed by a zero.
void utf16Pass(std::string_view b, runSink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const size_t n = b.size();
  auto unitAt = [&](size_t k) { return k + 1 < n && p[k + 1] == 0 && kPrintable[p[k]]; };
  std::string run;
  for (size_t k = 0; k < n && !sink.full();) {
    while (k < n && !unitAt(k)) k += 2;
    const size_t start = k;
    while (unitAt(k)) k += 2;
    if (k - start < 2 * kMinRun) continue;
    run.clear();
    for (size_t j = start; j < k; j += 2) run += static_cast<char>(p[j]);
    sink.emit(run);
  }
}

}  // namespace

extractedStrings extractStrings(std::string_view bytes, int64_t maxBytes, int64_t maxCount) {
  extractedStrings out;
  std::string_view b = bytes.substr(0, static_cast<size_t>(std::clamp<int64_t>(maxBytes, 0, bytes.size())));
  runSink sink(out, maxCount);
  singleBytePass(b, sink);
  utf16Pass(b, sink);
  return out;
}

int64_t utf16Len(std::string_view bytes) {
  int64_t units = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    base::DecodedRune r = base::DecodeRune(bytes, pos);
    if (!r.valid) r.size = 1;
    pos += r.size;
    units += r.rune > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace engine
