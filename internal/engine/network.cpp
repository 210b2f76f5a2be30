#include "internal/engine/network.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/unicode.h"
#include "internal/engine/strings_facts.h"
#include "internal/engine/text.h"
#include "internal/engine/truncate_units.h"

namespace engine {
namespace {

constexpr int64_t kMaxURLUnits = 2048;
constexpr int64_t kMaxLabel = 63;
constexpr int64_t kMinTLD = 2;
constexpr int64_t kMaxTLD = 24;

// Final labels that name a file rather than a domain (setup.exe, report.pdf).
constexpr std::array<std::string_view, 79> kFileEndings = {
    "dll",  "exe",  "sys", "drv",  "ocx",  "cpl",  "scr", "msi",  "bat",   "cmd",  "ps1", "vbs", "js",  "jar",
    "class", "so",  "dylib", "app", "pkg", "deb",  "rpm", "zip",  "pdf",   "doc",  "docx", "xls", "xlsx", "ppt",
    "pptx", "txt",  "md",  "json", "xml",  "html", "htm", "css",  "png",   "jpg",  "jpeg", "gif", "svg", "ico",
    "tmp",  "log",  "dat", "bin",  "pdb",  "lib",  "obj", "o",    "a",     "cf",   "conf", "cfg", "ini", "yml",
    "yaml", "toml", "plist", "py", "rb",   "pl",   "sh",  "mov",  "mp3",   "mp4",  "wav",  "c",   "h",   "cpp",
    "hpp",  "ts",   "mjs", "cjs",  "sql",  "csv",  "bak", "old",  "lock"};

// Byte classes, one table lookup for each test of the scanners' inner loops.
enum : uint8_t { kAlpha = 1, kDigit = 2, kUnderscore = 4, kHyphen = 8 };
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = kAlpha;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = kDigit;
  t['_'] = kUnderscore;
  t['-'] = kHyphen;
  return t;
}();

bool hasClass(char c, uint8_t classes) { return (kByteClass[static_cast<unsigned char>(c)] & classes) != 0; }
bool isAlpha(char c) { return hasClass(c, kAlpha); }
bool isDigit(char c) { return hasClass(c, kDigit); }
bool isAlnum(char c) { return hasClass(c, kAlpha | kDigit); }
bool isWord(char c) { return hasClass(c, kAlpha | kDigit | kUnderscore); }
bool isLabelByte(char c) { return hasClass(c, kAlpha | kDigit | kHyphen); }
bool wordAt(std::string_view text, int64_t i) {
  return i >= 0 && i < static_cast<int64_t>(text.size()) && isWord(text[i]);
}
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A label of at most eight bytes as one number, lowered.
std::optional<uint64_t> packedLower(std::string_view label) {
  if (label.size() > sizeof(uint64_t)) return std::nullopt;
  std::array<char, sizeof(uint64_t)> bytes{};
  std::transform(label.begin(), label.end(), bytes.begin(), asciiLower);
  uint64_t packed;
  std::memcpy(&packed, bytes.data(), bytes.size());
  return packed;
}

// Whether a last label, in any case, is a file name's ending, not a domain's.
bool isFileEnding(std::string_view label) {
  static const std::array<uint64_t, kFileEndings.size()> sorted = [] {
    std::array<uint64_t, kFileEndings.size()> packed;
    std::transform(kFileEndings.begin(), kFileEndings.end(), packed.begin(),
                   [](std::string_view ending) { return *packedLower(ending); });
    std::sort(packed.begin(), packed.end());
    return packed;
  }();
  const std::optional<uint64_t> packed = packedLower(label);
  return packed && std::binary_search(sorted.begin(), sorted.end(), *packed);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// ECMAScript white space and the delimiters that cannot be part of a URL.
bool endsURL(char32_t c) {
  if (c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF || c == 0xA0 ||
      c == 0x1680 || (c >= 0x2000 && c <= 0x200A))
    return true;
  if (c >= 0x80) return false;
  return (c >= 0x09 && c <= 0x0D) || std::string_view(" \"'<>[\\]^`{|}").find(static_cast<char>(c)) !=
                                         std::string_view::npos;
}

// Scheme start for the "://" at e, or -1. The scheme must not continue a word.
int64_t schemeStart(std::string_view text, int64_t p, int64_t e) {
  for (std::string_view scheme : {"https", "http", "ftp"}) {
    int64_t s = e - static_cast<int64_t>(scheme.size());
    if (s < p || !equalFoldASCII(text.substr(s, scheme.size()), scheme)) continue;
    if (s == 0 || !isWord(text[s - 1])) return s;
  }
  return -1;
}

// End of the URL body that starts at from: the first terminator, the end of
// the text, or 2048 units. An invalid byte counts as one character.
int64_t urlBodyEnd(std::string_view text, int64_t from) {
  int64_t units = 0;
  size_t pos = from;
  while (pos < text.size() && units < kMaxURLUnits) {
    base::DecodedRune r = base::DecodeRune(text, pos);
    if (!r.valid) r.size = 1;
    if (r.valid && endsURL(r.rune)) break;
    pos += r.size;
    units += r.rune > 0xFFFF ? 2 : 1;
  }
  return static_cast<int64_t>(pos);
}

bool isDecimalPort(std::string_view port) {
  int64_t value = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    value = std::min<int64_t>(value * 10 + (c - '0'), 65536);
  }
  return value <= 65535;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Letters, marks and numbers are the only characters beyond ASCII a host may hold.
bool hostLetter(char32_t c) {
  std::string_view cat = base::GeneralCategory(c);
  return !cat.empty() && (cat[0] == 'L' || cat[0] == 'M' || cat[0] == 'N');
}

// Maps the look-alike forms users and attackers write in host names onto the
// plain ones; 0 drops the character, U+FFFF rejects the host.
char32_t hostCharacter(char32_t c) {
  if (c == 0xAD || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF) return 0;
  if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) return '.';
  if ((c >= 0xFF01 && c <= 0xFF0D) || (c >= 0xFF0F && c <= 0xFF5E)) c -= 0xFEE0;
  if (c >= 0x80) return hostLetter(c) ? c : 0xFFFF;
  if (c <= 0x20 || c == 0x7F || std::u32string_view(U"#/:<>?@[\\]^|%").find(c) != std::u32string_view::npos)
    return 0xFFFF;
  return c;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// The positions of a text worth trying for a match that needs a '.' at
// most reach bytes after its start: the stretches further before the next
// '.' are passed over whole, where byte-by-byte tries would all fail.
class dotReach {
 public:
  dotReach(std::string_view text, int64_t reach) : text_(text), reach_(reach) {}

  // The first position at or after i worth trying; the text's size when none is.
  int64_t from(int64_t i) {
    const auto n = static_cast<int64_t>(text_.size());
    if (dot_ < i) {
      const size_t d = text_.find('.', static_cast<size_t>(i));
      if (d == std::string_view::npos) return n;
      dot_ = static_cast<int64_t>(d);
    }
    return std::max(i, dot_ - reach_);
  }

 private:
  std::string_view text_;
  int64_t reach_;
  int64_t dot_ = -1;
};

}  // namespace

std::string trimURL(std::string_view url) {
  while (!url.empty() && std::string_view(".,;:!?)]}'\"").find(url.back()) != std::string_view::npos)
    url.remove_suffix(1);
  if (utf16Len(url) <= kMaxURLUnits) return std::string(url);
  return std::string(truncateUnits(url, kMaxURLUnits));
}

std::optional<std::string> urlHostname(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return base::ToLower(authority.substr(0, close + 1));
  }
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!isDecimalPort(authority.substr(colon + 1))) return std::nullopt;
    authority = authority.substr(0, colon);
  }
  std::optional<std::string> raw = percentDecode(authority);
  if (!raw) return std::nullopt;
  std::string decoded = decodeUTF8(*raw);

  std::string host;
  for (size_t pos = 0; pos < decoded.size();) {
    base::DecodedRune r = base::DecodeRune(decoded, pos);
    pos += r.size;
    char32_t c = hostCharacter(r.rune);
    if (c == 0xFFFF) return std::nullopt;
    if (c != 0) base::AppendUTF8(host, base::ToLower(c));
  }
  if (host.empty()) return std::nullopt;
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  size_t dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  bool onlyDigitsAndDots = std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; });
  if (allDigits(last) && !onlyDigitsAndDots) return std::nullopt;
  return host;
}

namespace {

// The first "://" at or after from, or npos. Sixteen positions are tested at
// a time, each against all three bytes, which passes over the many ':' of
// code not followed by "//" as fast as over any other byte.
size_t findSchemeSeparator(std::string_view text, size_t from) {
#if defined(__SSE2__)
  const __m128i colon = _mm_set1_epi8(':'), slash = _mm_set1_epi8('/');
  for (; from + 18 <= text.size(); from += 16) {
    __m128i a, b, c;
    std::memcpy(&a, text.data() + from, sizeof a);
    std::memcpy(&b, text.data() + from + 1, sizeof b);
    std::memcpy(&c, text.data() + from + 2, sizeof c);
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(a, colon),
                                      _mm_and_si128(_mm_cmpeq_epi8(b, slash), _mm_cmpeq_epi8(c, slash)));
    if (const auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit)); bits != 0)
      return from + static_cast<size_t>(std::countr_zero(bits));
  }
#endif
  return text.find("://", from);
}

}  // namespace

void scanURLs(std::string_view text, const candidateVisitor& visit) {
  int64_t p = 0;
  while (true) {
    const size_t at = findSchemeSeparator(text, static_cast<size_t>(p));
    if (at == std::string_view::npos) return;
    const auto e = static_cast<int64_t>(at);
    int64_t s = schemeStart(text, p, e);
    p = e + 3;
    if (s < 0) continue;
    int64_t end = urlBodyEnd(text, e + 3);
    if (end == e + 3) continue;
    if (!visit(text.substr(s, end - s))) return;
    p = end;
  }
}

int64_t labelEnd(std::string_view text, int64_t i) {
  int64_t n = static_cast<int64_t>(text.size());
  if (i < 0 || i >= n || !isAlnum(text[i])) return -1;
  int64_t j = i;
  while (j < n && j - i < kMaxLabel && isLabelByte(text[j])) ++j;
  if (j < n && text[j] == '.' && isAlnum(text[j - 1])) return j;
  return -1;
}

int64_t tldEnd(std::string_view text, int64_t i) {
  int64_t n = static_cast<int64_t>(text.size());
  int64_t j = i;
  while (j < n && j - i <= kMaxTLD && isAlpha(text[j])) ++j;
  int64_t letters = j - i;
  if (letters < kMinTLD || letters > kMaxTLD || wordAt(text, j)) return -1;
  return j;
}

namespace {

// The first position at or after i where a first label can start, given d,
// the first '.' at or after i: the label must run over label bytes only up
// to that dot, at most kMaxLabel of them, start with a letter or digit that
// follows no word byte and end with one. -1 when no position before d can.
int64_t firstLabelStart(std::string_view text, int64_t i, int64_t d) {
  if (d == 0 || !isAlnum(text[d - 1])) return -1;
  const int64_t lowest = std::max(i, d - kMaxLabel);
  int64_t run = d - 1;  // the label bytes [run, d)
  while (run > lowest && isLabelByte(text[run - 1])) --run;
  for (int64_t p = run; p < d; ++p)
    if (isAlnum(text[p]) && !wordAt(text, p - 1)) return p;
  return -1;
}

}  // namespace

void scanDomains(std::string_view text, const candidateVisitor& visit) {
  const auto n = static_cast<int64_t>(text.size());
  // Each try starts from a dot and looks back for the label before it,
  // instead of trying every byte up to it.
  for (int64_t i = 0; i < n;) {
    const size_t dot = text.find('.', static_cast<size_t>(i));
    if (dot == std::string_view::npos) return;
    const auto d = static_cast<int64_t>(dot);
    const int64_t start = firstLabelStart(text, i, d);
    if (start < 0) {
      i = d + 1;
      continue;
    }
    int64_t a = d, kept = -1, lastLabel = start;  // labelEnd(text, start) == d
    while (a >= 0) {
      lastLabel = a + 1;
      if (int64_t t = tldEnd(text, lastLabel); t >= 0) kept = t;
      a = labelEnd(text, lastLabel);
    }
    if (kept < 0) {
      i = lastLabel;
      continue;
    }
    if (!visit(text.substr(start, kept - start))) return;
    i = kept;
  }
}

int octets(std::string_view text, int64_t i, int64_t ends[3]) {
  auto digit = [&](int64_t k) { return k < static_cast<int64_t>(text.size()) ? text[k] : '\0'; };
  char a = digit(i), b = digit(i + 1), c = digit(i + 2);
  if (!isDigit(a)) return 0;
  int count = 0;
  bool three = (a == '2' && b == '5' && c >= '0' && c <= '5') ||
               (a == '2' && b >= '0' && b <= '4' && isDigit(c)) || (a == '1' && isDigit(b) && isDigit(c));
  if (three) ends[count++] = i + 3;
  if (a != '0' && isDigit(b)) ends[count++] = i + 2;
  ends[count++] = i + 1;
  return count;
}

int64_t ipv4Tail(std::string_view text, int64_t i, int remaining) {
  int64_t ends[3];
  int count = octets(text, i, ends);
  for (int k = 0; k < count; ++k) {
    int64_t e = ends[k];
    if (remaining == 0) {
      if (!wordAt(text, e)) return e;
    } else if (e < static_cast<int64_t>(text.size()) && text[e] == '.') {
      if (int64_t end = ipv4Tail(text, e + 1, remaining - 1); end >= 0) return end;
    }
  }
  return -1;
}

void scanIPv4(std::string_view text, const candidateVisitor& visit) {
  int64_t n = static_cast<int64_t>(text.size());
  // The first octet has at most three digits before its '.'.
  dotReach dots(text, 3);
  for (int64_t i = 0; i < n;) {
    i = dots.from(i);
    if (i >= n) return;
    if (!isDigit(text[i]) || wordAt(text, i - 1)) {
      ++i;
      continue;
    }
    int64_t e = ipv4Tail(text, i, 3);
    if (e < 0) {
      ++i;
      continue;
    }
    if (!visit(text.substr(i, e - i))) return;
    i = e;
  }
}

networkIndicators extractNetwork(std::string_view text, size_t limit) {
  networkIndicators out;
  std::unordered_set<std::string> urlsSeen, domainsSeen;
  scanURLs(text, [&](std::string_view candidate) {
    if (out.urls.size() >= limit) return false;
    std::string url = trimURL(candidate);
    if (url.empty() || urlsSeen.contains(url)) return true;
    out.urls.push_back(url);
    urlsSeen.insert(url);
    std::optional<std::string> host = urlHostname(url);
    if (host && !host->empty() && domainsSeen.insert(*host).second) out.domains.push_back(*host);
    return true;
  });
  scanDomains(text, [&](std::string_view candidate) {
    if (out.domains.size() >= limit) return false;
    if (isFileEnding(candidate.substr(candidate.rfind('.') + 1))) return true;
    std::string domain(candidate);
    std::transform(domain.begin(), domain.end(), domain.begin(), asciiLower);
    if (domainsSeen.insert(domain).second) out.domains.push_back(std::move(domain));
    return true;
  });
  scanIPv4(text, [&](std::string_view candidate) {
    if (out.ips.size() >= limit) return false;
    if (std::find(out.ips.begin(), out.ips.end(), candidate) == out.ips.end()) out.ips.emplace_back(candidate);
    return true;
  });
  return out;
}

}  // namespace engine
