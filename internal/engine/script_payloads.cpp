/*
 * Finds text hidden in a script as base64 runs or as hexadecimal character codes, decodes it and
 * judges the result. scanBase64 is the shared walk: it hands each candidate run to a visitor,
 * which keeps a raw excerpt, a decoded payload or both, and returns false to end the walk. Decoded
 * text counts as a payload only if it is long enough and mostly printable. judgePayloads then runs
 * the built-in indicators over the payloads and gathers their facts. The character-code pattern
 * has to be registered before decodeCharCodes can use it.
 */
#include "internal/engine/script_payloads.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "internal/base/unicode.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/network.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/script_indicators.h"
#include "internal/engine/text.h"
#include "internal/engine/truncate_units.h"

namespace engine {
namespace {

// Counts run characters without their padding; 40 of them decode to 30 bytes.
constexpr size_t kMinRun = 40;
constexpr size_t kMaxBlobs = 10;
constexpr size_t kBlobBytes = 120;
constexpr size_t kMinPayloadUnits = 16;
constexpr double kMinPrintable = 0.7;
constexpr size_t kPayloadUnits = 16384;
constexpr size_t kNetworkLimit = 200;
// Each payload lists at most this many URLs and domains, while the totals in judgePayloads are
// counted under the larger kNetworkLimit.
constexpr size_t kNetworkKept = 10;
constexpr size_t kMaxCharCodeBytes = 65536;
constexpr size_t kMinCharCodes = 8;

constexpr bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The characters of a base64 run, looked up by byte: the scan visits every
// byte of a script's head, so a table read beats the chain of comparisons.
constexpr std::array<bool, 256> kRunChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<size_t>(c)] =
        isLetter(static_cast<unsigned char>(c)) || (c >= '0' && c <= '9') || c == '+' || c == '/';
  return table;
}();

// The parameter is unsigned so that bytes from 0x80 up index the upper half of the table and not a
// negative position.
bool isRunChar(unsigned char c) { return kRunChars[c]; }

// Expects a run character: whatever is not a letter, a digit or '+' comes out as 63, the value of
// '/'.
unsigned base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// Expects hexadecimal digits only. Setting bit 0x20 folds capitals to small letters, so "4F" gives
// 4 * 16 + 15 = 79; two digits always fit in a byte.
unsigned hexValue(std::string_view digits) {
  unsigned v = 0;
  for (unsigned char c : digits) v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

std::vector<std::string> firstOf(std::vector<std::string> items) {
  if (items.size() > kNetworkKept) items.resize(kNetworkKept);
  return items;
}

// A payload of decoded text: its share of printable ASCII and its network
// indicators are taken over the whole text, before the cut.
payload makePayload(std::string kind, std::string_view decoded, double ratio, int64_t encodedLength,
                    int64_t decodedBytes) {
  networkIndicators net = extractNetwork(decoded, kNetworkLimit);
  return {std::move(kind),
          std::string(truncateUnits(decoded, kPayloadUnits)),
          encodedLength,
          decodedBytes,
          roundTo(ratio, 3),
          firstOf(std::move(net.urls)),
          firstOf(std::move(net.domains))};
}

// Null until registerScriptPayloadPatterns has stored the compiled pattern here.
const jsRe*& registeredCharCodes() {
  static const jsRe* re = nullptr;
  return re;
}

}  // namespace

// The first group takes the digits of "[char]0x41", the second those of "\x41"; a match sets just
// one of them. The stored pointer refers to the registry's own object, so the registry must
// outlive its use.
void registerScriptPayloadPatterns(patternRegistry& registry) {
  registeredCharCodes() = &registry.mustRe(R"re((?:\[char\]\s*0x([0-9a-f]{1,2})|\\x([0-9a-f]{2})))re", "i");
}

// Visits runs in text order as views into text, so a visitor must copy what it wants to keep
// beyond the life of text.
void scanBase64(std::string_view text, const base64Visitor& visit) {
  auto inRun = [&](size_t at) { return isRunChar(static_cast<unsigned char>(text[at])); };
  const size_t n = text.size();
  // i is where the text starts or just after a byte outside every run. A run
  // of kMinRun characters that starts in [i, probe] covers probe, so a probe
  // outside every run lets the scan skip kMinRun bytes at once.
  size_t i = 0;
  // i never passes n, so the unsigned subtraction cannot wrap around.
  while (n - i >= kMinRun) {
    const size_t probe = i + kMinRun - 1;
    if (!inRun(probe)) {
      i = probe + 1;
      continue;
    }
    // The probe landed inside a run, so its start is sought backwards, but not before i, which
    // earlier steps have already dealt with.
    size_t start = probe;
    while (start > i && inRun(start - 1)) --start;
    size_t j = probe + 1;
    while (j < n && inRun(j)) ++j;
    // With i at 0 and run characters at 30 to 60, the probe at 39 finds a run of 31, too short,
    // and the scan goes on at 61.
    if (j - start < kMinRun) {
      i = j;
      continue;
    }
    for (int pad = 0; pad < 2 && j < n && text[j] == '='; ++pad) ++j;
    const std::string_view run = text.substr(start, j - start);
    // Moves on before the filters below, so a run they refuse is not met again.
    i = j;
    // Without padding, only a multiple of four characters passes: 44 do, 42 do not.
    if (run.size() % 4 != 0 && run.back() != '=') continue;
    // Letters alone are more likely a long name than data. A padded run gets past this test, since
    // '=' is not a letter.
    if (std::all_of(run.begin(), run.end(), [](char c) { return isLetter(static_cast<unsigned char>(c)); })) continue;
    if (!visit(run)) return;
  }
}

// Each character adds six bits, and a byte leaves as soon as eight are waiting: "TWFu" gives
// "Man". Bits left over at the end are dropped, so "TQ==" gives just "M".
std::string base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int waiting = 0;
  for (unsigned char c : text) {
    if (c == '=') break;
    // At most 12 bits are ever waiting, so the low 24 are more than enough to keep.
    bits = (bits << 6 | base64Value(c)) & 0xFFFFFF;
    waiting += 6;
    if (waiting >= 8) {
      waiting -= 8;
      out.push_back(static_cast<char>(bits >> waiting & 0xFF));
    }
  }
  return out;
}

namespace {

// Keeps a run as a blob; false once there are enough.
bool keepBlob(std::vector<std::string>& blobs, std::string_view run) {
  blobs.emplace_back(run.substr(0, kBlobBytes));
  return blobs.size() < kMaxBlobs;
}

// Keeps a run that decodes to a payload; false once there are maxPayloads.
bool keepPayload(std::vector<payload>& payloads, std::string_view run, size_t maxPayloads, size_t maxBytes) {
  // Decoding shrinks a run to three quarters, so one this long cannot fit and is not worth
  // decoding. With maxBytes at 1000, a run of 1600 characters is decoded to 1200 bytes and refused
  // by the next size test. Returning true carries on with later runs.
  if (run.size() > 2 * maxBytes) return true;
  const std::string bytes = base64Decode(run);
  if (bytes.size() > maxBytes) return true;
  const decodedText decoded = decodeText(bytes);
  // The limit is applied to the unrounded share: 0.6996 fails, though makePayload would round it
  // to 0.7.
  const double ratio = asciiRatio(decoded.text);
  if (base::UTF16Length(decoded.text) < kMinPayloadUnits || ratio < kMinPrintable) return true;
  payloads.push_back(makePayload("base64", decoded.text, ratio, static_cast<int64_t>(run.size()),
                                 static_cast<int64_t>(bytes.size())));
  return payloads.size() < maxPayloads;
}

}  // namespace

std::vector<std::string> base64Blobs(std::string_view text) {
  std::vector<std::string> blobs;
  scanBase64(text, [&](std::string_view run) { return keepBlob(blobs, run); });
  return blobs;
}

std::vector<payload> decodeBase64Payloads(std::string_view text, size_t maxPayloads, size_t maxBytes) {
  std::vector<payload> payloads;
  // keepPayload adds before it compares, so without this test a limit of zero would still let one
  // payload in.
  if (maxPayloads == 0) return payloads;
  scanBase64(text, [&](std::string_view run) { return keepPayload(payloads, run, maxPayloads, maxBytes); });
  return payloads;
}

base64Findings findBase64(std::string_view text, size_t maxPayloads, size_t maxBytes) {
  base64Findings out;
  bool moreBlobs = true, morePayloads = maxPayloads > 0;
  scanBase64(text, [&](std::string_view run) {
    if (moreBlobs) moreBlobs = keepBlob(out.blobs, run);
    if (morePayloads) morePayloads = keepPayload(out.payloads, run, maxPayloads, maxBytes);
    // One walk serves both lists. Each stops growing at its own limit, and the walk ends only when
    // both are full.
    return moreBlobs || morePayloads;
  });
  return out;
}

std::string decodeCharCodes(const scan& sc) {
  // Must come before the registered pattern is dereferenced on the next line.
  initBuiltinPatterns();
  const jsRe& re = *registeredCharCodes();
  if (!sc.mayMatch(re)) return {};
  const std::string& text = sc.text();
  const re2::RE2& searched = sc.program(re);
  const re2::StringPiece input(text);
  re2::StringPiece groups[3];
  std::string bytes;
  // Every match spells one byte and is at least three characters long.
  for (size_t pos = 0; bytes.size() <= kMaxCharCodeBytes;) {
    if (!searched.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 3)) break;
    // RE2 gives a group that took no part in the match a null data pointer, which tells the two
    // spellings apart.
    const re2::StringPiece& digits = groups[1].data() != nullptr ? groups[1] : groups[2];
    bytes.push_back(static_cast<char>(hexValue(std::string_view(digits.data(), digits.size()))));
    // The groups point into text, so the pointer difference is the offset of the match, and the
    // next search starts at its end.
    pos = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
  }
  if (bytes.size() < kMinCharCodes) return {};
  const std::string decoded = decodeUTF8(bytes);
  // The length is tested again because several bytes may form one character: eight bytes can be
  // four two-byte letters.
  if (base::UTF16Length(decoded) < kMinCharCodes || asciiRatio(decoded) < kMinPrintable) return {};
  return std::string(truncateUnits(decoded, kPayloadUnits));
}

// Both lengths are taken from the decoded text, in UTF-16 units and in UTF-8 bytes, and not from
// the escapes in the script.
payload charCodePayload(std::string text) {
  return makePayload("charcodes", text, asciiRatio(text), static_cast<int64_t>(base::UTF16Length(text)),
                     static_cast<int64_t>(text.size()));
}

payloadFacts judgePayloads(const scanCtx& ctx, const std::vector<payload>& payloads) {
  payloadFacts out;
  std::string joined;
  for (const payload& p : payloads) {
    ctx.check();
    std::vector<std::string> ids = matchingIndicators(p.text);
    // The joint list takes each id once, in order of first appearance, while each payload's object
    // keeps its own full list.
    for (const std::string& id : ids)
      if (std::find(out.indicatorIds.begin(), out.indicatorIds.end(), id) == out.indicatorIds.end())
        out.indicatorIds.push_back(id);
    // The line feed keeps the end of one payload and the start of the next from reading as a
    // single URL or domain.
    if (&p != &payloads.front()) joined += '\n';
    joined += p.text;
    Fact obj = Fact::object();
    obj.set("kind", p.kind);
    obj.set("encodedLength", p.encodedLength);
    obj.set("decodedBytes", p.decodedBytes);
    obj.set("printableRatio", p.printable);
    obj.set("indicators", Fact::texts(ids));
    obj.set("urls", Fact::texts(p.urls));
    obj.set("domains", Fact::texts(p.domains));
    out.encodedPayloads.push_back(std::move(obj));
  }
  // Works on the shortened texts, whereas each payload's own lists came from its whole text, so
  // the totals need not equal the sum of those lists.
  networkIndicators net = extractNetwork(joined, kNetworkLimit);
  out.urlCount = static_cast<int64_t>(net.urls.size());
  out.domainCount = static_cast<int64_t>(net.domains.size());
  return out;
}

}  // namespace engine
