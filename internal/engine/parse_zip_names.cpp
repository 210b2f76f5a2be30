/*
 * Classifies archive member names by their text alone, without looking at the contents. The macro,
 * executable and relationship checks lower-case a copy of the name and compare endings or
 * fragments, while the traversal check normalises separators and walks the path segments.
 */
#include "internal/engine/parse_zip_names.h"

#include <array>
#include <string>

#include "internal/base/strings.h"

namespace engine {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// "embeddings/oleobject" digits ".bin" at the end of a lower-cased name.
bool endsWithEmbeddedObject(std::string_view lower) {
  constexpr std::string_view kSuffix = ".bin";
  constexpr std::string_view kStem = "embeddings/oleobject";
  if (!lower.ends_with(kSuffix)) return false;
  lower.remove_suffix(kSuffix.size());
  size_t digits = 0;
  while (digits < lower.size() && isAsciiDigit(lower[lower.size() - 1 - digits])) ++digits;
  // At least one digit is required: "oleobject12.bin" loses ".bin" and "12" before the stem is
  // compared, while "oleobject.bin" stops here.
  if (digits == 0) return false;
  lower.remove_suffix(digits);
  return lower.ends_with(kStem);
}

constexpr std::array<std::string_view, 25> kExecutableExtensions = {
    "exe", "dll", "scr", "com", "pif",   "msi", "bat",   "cmd", "ps1", "vbs", "vbe", "js", "jse",
    "wsf", "hta", "lnk", "jar", "class", "app", "dylib", "so",  "elf", "apk", "deb", "rpm"};

}  // namespace

bool isTraversal(std::string_view name) {
  std::string n(name);
  for (char& c : n)
    if (c == '\\') c = '/';
  if (n.starts_with("/")) return true;
  if (n.size() >= 2 && isAsciiLetter(n[0]) && n[1] == ':') return true;
  std::string_view rest = n;
  for (;;) {
    size_t slash = rest.find('/');
    // Tested before the check for a last segment, because with no slash left substr returns the
    // whole remainder; this is how the final ".." of "a/.." is caught.
    if (rest.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

bool isMacroEntry(std::string_view name) {
  std::string lower = base::ToLowerASCII(name);
  // The leading slash means an activeX folder counts only below another folder.
  return lower.ends_with("vbaproject.bin") || lower.ends_with("vbadata.xml") ||
         lower.find("/activex/") != std::string::npos || endsWithEmbeddedObject(lower);
}

bool isExecutableName(std::string_view name) {
  std::string lower = base::ToLowerASCII(name);
  size_t dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  // Only the text after the last dot counts, so "x.tar.js" gives "js", and "dir.exe/" gives
  // "exe/", which matches nothing.
  std::string_view ext = std::string_view(lower).substr(dot + 1);
  for (std::string_view e : kExecutableExtensions)
    if (ext == e) return true;
  return false;
}

bool isRelationshipName(std::string_view name) { return base::ToLowerASCII(name).ends_with(".rels"); }

}  // namespace engine
