#include "internal/engine/strings_facts.h"

#include <algorithm>

#include "internal/base/unicode.h"

namespace engine {
namespace {

constexpr size_t kMinRun = 4;

bool printable(unsigned char b) { return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E); }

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
  size_t start = 0;
  for (size_t i = 0; i <= b.size() && !sink.full(); ++i) {
    if (i < b.size() && printable(static_cast<unsigned char>(b[i]))) continue;
    if (i - start >= kMinRun) sink.emit(b.substr(start, i - start));
    start = i + 1;
  }
}

void utf16Pass(std::string_view b, runSink& sink) {
  std::string run;
  for (size_t k = 0; k < b.size() && !sink.full(); k += 2) {
    bool unit = k + 1 < b.size() && b[k + 1] == 0 && printable(static_cast<unsigned char>(b[k]));
    if (unit) run += b[k];
    if (unit && k + 2 < b.size()) continue;
    if (run.size() >= kMinRun) sink.emit(run);
    run.clear();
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
