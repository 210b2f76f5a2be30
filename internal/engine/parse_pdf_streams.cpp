#include "internal/engine/parse_pdf_streams.h"

#include <algorithm>
#include <optional>
#include <string>

#include "internal/engine/inflate.h"

namespace engine {
namespace {

constexpr int64_t kMaxStreams = 64;
constexpr int64_t kStreamLimit = 4194304;
// Dropped streams count toward neither the stream cap nor the decode budget,
// so the output they cost before being dropped has a budget of its own.
constexpr int64_t kDroppedInflationBudget = 268435456;
constexpr size_t kReadStep = 65536;
// How far before the "stream" keyword its dictionary is looked for.
constexpr size_t kDictionaryWindow = 2048;
constexpr std::string_view kStream = "stream";
constexpr std::string_view kEndStream = "endstream";

// Position of the stream data after the keyword at at: an optional carriage
// return, then a line feed. npos when the keyword is not followed so.
size_t dataStart(std::string_view bytes, size_t at) {
  size_t p = at + kStream.size();
  if (p < bytes.size() && bytes[p] == '\r') ++p;
  return p < bytes.size() && bytes[p] == '\n' ? p + 1 : std::string_view::npos;
}

// Answers, for "stream" keywords met in increasing order, whether the token
// "/FlateDecode" occurs in the window before the keyword, as countToken on
// that window would. One forward pass serves all keywords, so a file packed
// with short streams costs no more than one scan.
class flateDeclarations {
 public:
  explicit flateDeclarations(std::string_view bytes) : bytes_(bytes), next_(bytes.find(kFlate)) {}

  bool before(size_t keyword) {
    while (next_ != std::string_view::npos && next_ + kFlate.size() < keyword) {
      char after = bytes_[next_ + kFlate.size()];
      if (!isPdfIdentifier(after)) lastToken_ = next_;
      next_ = bytes_.find(kFlate, next_ + kFlate.size());
    }
    const size_t from = keyword > kDictionaryWindow ? keyword - kDictionaryWindow : 0;
    if (lastToken_ != std::string_view::npos && lastToken_ >= from) return true;
    // A name right before the keyword ends the window, so nothing follows it there.
    return keyword >= from + kFlate.size() && bytes_.substr(keyword - kFlate.size(), kFlate.size()) == kFlate;
  }

 private:
  static constexpr std::string_view kFlate = "/FlateDecode";
  std::string_view bytes_;
  size_t next_;                                // the next occurrence not yet judged
  size_t lastToken_ = std::string_view::npos;  // the latest one that stands as a token
};

// The whole zlib stream when it ends within limit bytes; otherwise nothing.
// produced counts the output inflated either way.
std::optional<std::string> inflateStream(const scanCtx& ctx, std::string_view data, int64_t limit,
                                         int64_t& produced) {
  inflater source(data, inflater::framing::kZlib);
  std::string out;
  for (;;) {
    const size_t kept = out.size();
    out.resize(kept + kReadStep);
    const inflater::chunk c = source.read(out.data() + kept, kReadStep);
    out.resize(kept + c.size);
    produced += static_cast<int64_t>(c.size);
    if (static_cast<int64_t>(out.size()) > limit) return std::nullopt;
    if (c.st == inflater::state::kEnd) return out;
    if (c.st != inflater::state::kMore) return std::nullopt;
    ctx.check();
  }
}

}  // namespace

pdfDecompressed decompressPDFStreams(const scanCtx& ctx, std::string_view bytes, int64_t budget) {
  pdfDecompressed out;
  std::string joined;
  flateDeclarations flate(bytes);
  int64_t dropped = 0;  // output of streams inflated and then dropped
  size_t from = 0;
  while (out.streamCount < kMaxStreams && out.bytes < budget) {
    size_t keyword = bytes.find(kStream, from);
    if (keyword == std::string_view::npos) break;
    size_t start = dataStart(bytes, keyword);
    if (start == std::string_view::npos) {
      from = keyword + 1;
      continue;
    }
    size_t end = bytes.find(kEndStream, start);
    if (end == std::string_view::npos) break;
    ctx.check();
    from = end + kEndStream.size();
    if (!flate.before(keyword)) continue;

    if (dropped >= kDroppedInflationBudget) {
      out.droppedBudgetSpent = true;
      break;
    }
    const int64_t limit = std::min(budget - out.bytes, kStreamLimit);
    // Each stream gets a zlib reader of its own: the analysis' shared
    // decompressor is raw deflate, and a stream must pass its checksum.
    int64_t produced = 0;
    std::optional<std::string> decoded = inflateStream(ctx, bytes.substr(start, end - start), limit, produced);
    if (!decoded) {
      dropped += produced;
      continue;
    }
    if (out.streamCount > 0) joined += '\n';
    joined += *decoded;
    out.streamCount++;
    out.bytes += static_cast<int64_t>(decoded->size());
  }
  out.indicators = pdfIndicators(joined);
  out.javaScript = countToken(joined, "/JavaScript") >= 1 || countToken(joined, "/JS") >= 1 || hasAppCall(joined);
  out.suspiciousJavaScript = out.javaScript && out.indicators.sum() > 0;
  return out;
}

}  // namespace engine
