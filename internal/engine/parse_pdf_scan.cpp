#include "internal/engine/parse_pdf_scan.h"

#include <string.h>

#include <algorithm>

#include "internal/engine/text.h"

namespace engine {
namespace {

constexpr size_t kVersionWindow = 1024;
constexpr size_t kPESearchWindow = 4194304;
constexpr int64_t kMZHeaderSize = 64;
constexpr size_t kEmbeddedWindow = 514;
constexpr size_t kNameWindow = 257;
constexpr size_t kMinHexDigits = 32;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// PDF white space as these scans read it: tab to carriage return, space, and
// the Latin-1 no-break space.
bool isPdfSpace(char c) {
  auto b = static_cast<unsigned char>(c);
  return (b >= 9 && b <= 13) || b == 32 || b == 160;
}

bool identifierAt(std::string_view bytes, size_t at) { return at < bytes.size() && isPdfIdentifier(bytes[at]); }
bool identifierBefore(std::string_view bytes, size_t at) { return at > 0 && isPdfIdentifier(bytes[at - 1]); }

size_t skipSpace(std::string_view bytes, size_t at) {
  while (at < bytes.size() && isPdfSpace(bytes[at])) ++at;
  return at;
}

// glibc's memmem skips ahead on the needle's own bytes, where a find that
// stops at every "/" of a slash-packed file would compare at each one.
size_t findFrom(std::string_view bytes, std::string_view needle, size_t from) {
  if (from > bytes.size()) return std::string_view::npos;
  const void* hit = memmem(bytes.data() + from, bytes.size() - from, needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - bytes.data();
}

// Counts the positions of needle that accept() keeps, resuming after each
// candidate, up to the cap.
template <class Accept>
int64_t countWhere(std::string_view bytes, std::string_view needle, Accept accept) {
  int64_t n = 0;
  for (size_t at = findFrom(bytes, needle, 0); at != std::string_view::npos && n < kPdfCountCap;
       at = findFrom(bytes, needle, at + needle.size()))
    if (accept(at)) ++n;
  return n;
}

int64_t countPlain(std::string_view bytes, std::string_view needle) {
  return countWhere(bytes, needle, [](size_t) { return true; });
}

bool hasWholeWord(std::string_view bytes, std::string_view word) {
  return countWhere(bytes, word, [&](size_t at) {
           return !identifierBefore(bytes, at) && !identifierAt(bytes, at + word.size());
         }) > 0;
}

// Walks back over one or more bytes of a class; npos when there is none.
template <class Class>
size_t backOver(std::string_view bytes, size_t end, Class inClass) {
  size_t at = end;
  while (at > 0 && inClass(bytes[at - 1])) --at;
  return at == end ? std::string_view::npos : at;
}

// "N G " ends at the "obj" at position at: digits, space, digits, space, and
// no identifier character before the object number.
bool objectHeaderBefore(std::string_view bytes, size_t at) {
  size_t p = at;
  for (auto inClass : {isPdfSpace, isDigit, isPdfSpace, isDigit}) {
    p = backOver(bytes, p, inClass);
    if (p == std::string_view::npos) return false;
  }
  return !identifierBefore(bytes, p);
}

// The text of "(name)" after optional white space at at: up to the first
// ")" within the 257 bytes after "(", when that text is not empty.
std::optional<std::string> nameAfter(std::string_view bytes, size_t at) {
  size_t open = skipSpace(bytes, at);
  if (open >= bytes.size() || bytes[open] != '(') return std::nullopt;
  std::string_view after = bytes.substr(open + 1, kNameWindow);
  size_t close = after.find(')');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  return latin1(after.substr(0, close));
}

}  // namespace

bool isPdfIdentifier(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int64_t countToken(std::string_view bytes, std::string_view token) {
  return countWhere(bytes, token, [&](size_t at) { return !identifierAt(bytes, at + token.size()); });
}

int64_t countCall(std::string_view bytes, std::string_view name) {
  return countWhere(bytes, name, [&](size_t at) {
    if (identifierBefore(bytes, at)) return false;
    size_t open = skipSpace(bytes, at + name.size());
    return open < bytes.size() && bytes[open] == '(';
  });
}

int64_t countHexStrings(std::string_view bytes) {
  int64_t n = 0;
  size_t at = bytes.find('<');
  while (at != std::string_view::npos && n < kPdfCountCap) {
    size_t end = at + 1;
    while (end < bytes.size() && (isHexDigit(bytes[end]) || isPdfSpace(bytes[end]))) ++end;
    bool hit = end - at - 1 >= kMinHexDigits && end < bytes.size() && bytes[end] == '>';
    if (hit) ++n;
    at = bytes.find('<', hit ? end + 1 : at + 1);
  }
  return n;
}

int64_t countPages(std::string_view bytes) {
  constexpr std::string_view kType = "/Type";
  constexpr std::string_view kPage = "/Page";
  return countWhere(bytes, kType, [&](size_t at) {
    size_t p = skipSpace(bytes, at + kType.size());
    return bytes.substr(p).starts_with(kPage) && !identifierAt(bytes, p + kPage.size());
  });
}

int64_t countObjects(std::string_view bytes) {
  constexpr std::string_view kObj = "obj";
  return countWhere(bytes, kObj,
                    [&](size_t at) { return !identifierAt(bytes, at + kObj.size()) && objectHeaderBefore(bytes, at); });
}

pdfIndicatorCounts pdfIndicators(std::string_view bytes) {
  return {
      .eval = countCall(bytes, "eval"),
      .unescape = countCall(bytes, "unescape"),
      .fromCharCode = countPlain(bytes, "fromCharCode"),
      .appLaunchURL = countPlain(bytes, "app.launchURL"),
      .exportDataObject = countPlain(bytes, "exportDataObject"),
  };
}

bool hasAppCall(std::string_view bytes) {
  return hasWholeWord(bytes, "app.alert") || hasWholeWord(bytes, "app.launchURL");
}

bool hasEmbeddedPE(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), kPESearchWindow));
  const auto length = static_cast<int64_t>(window.size());
  for (size_t at = window.find("MZ"); at != std::string_view::npos; at = window.find("MZ", at + 1)) {
    const auto i = static_cast<int64_t>(at);
    if (i + kMZHeaderSize >= length) return false;
    int64_t k = 0;
    for (int b = 3; b >= 0; --b) k = (k << 8) | static_cast<unsigned char>(window[i + 60 + b]);
    if (k == 0 || i + k + 4 > length) continue;
    if (window.substr(static_cast<size_t>(i + k), 4) == std::string_view("PE\0\0", 4)) return true;
  }
  return false;
}

std::optional<std::string> pdfEmbeddedName(std::string_view bytes) {
  constexpr std::string_view kEmbedded = "/EmbeddedFile";
  constexpr std::string_view kF = "/F";
  // The windows of nearby occurrences overlap; every position before judged
  // is known to start no "/F" that leads to a name, so none is looked at twice.
  size_t judged = 0;
  for (size_t hit = bytes.find(kEmbedded); hit != std::string_view::npos; hit = bytes.find(kEmbedded, hit + 1)) {
    const size_t windowEnd = std::min(bytes.size(), hit + kEmbedded.size() + kEmbeddedWindow);
    const size_t from = std::max(hit + kEmbedded.size(), judged);
    if (from >= windowEnd) continue;
    const std::string_view window = bytes.substr(from, windowEnd - from);
    for (size_t f = window.find(kF); f != std::string_view::npos; f = window.find(kF, f + 1)) {
      if (auto name = nameAfter(bytes, from + f + kF.size())) return name;
    }
    judged = windowEnd - 1;
  }
  return std::nullopt;
}

std::string pdfVersion(std::string_view bytes) {
  constexpr std::string_view kHeader = "%PDF-";
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), kVersionWindow));
  auto digitsFrom = [&](size_t p) {
    size_t end = p;
    while (end < window.size() && isDigit(window[end])) ++end;
    return end;
  };
  for (size_t at = window.find(kHeader); at != std::string_view::npos; at = window.find(kHeader, at + 1)) {
    size_t major = at + kHeader.size();
    size_t dot = digitsFrom(major);
    if (dot == major || dot >= window.size() || window[dot] != '.') continue;
    size_t end = digitsFrom(dot + 1);
    if (end == dot + 1) continue;
    return std::string(window.substr(major, end - major));
  }
  return "";
}

}  // namespace engine
