/*
 * Validates release manifests, orders versions and sets the length of a trial run. checkManifest
 * is strict about a version's form, while Compare takes any text and counts unreadable parts as 0,
 * so it can be called on versions that were never checked.
 */
#include "internal/update/manifest.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "internal/base/strings.h"

namespace update {
namespace {

// A part of a version as a decimal integer with an optional sign; anything
// else, or a number out of range, counts as 0.
int64_t partValue(std::string_view part) {
  // from_chars accepts a minus but no plus, so the plus is removed first. "+7" gives 7; "+-7"
  // would then parse as -7 and is refused here.
  if (!part.empty() && part.front() == '+') {
    part.remove_prefix(1);
    if (part.empty() || part.front() == '-') return 0;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The whole part must be consumed: "3rc" counts as 0, not 3.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// True for empty text, so the caller tests for that itself.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Two to four dot-separated numbers of one to six digits.
bool wellFormedVersion(std::string_view version) {
  std::vector<std::string_view> parts = base::Split(version, '.');
  if (parts.size() < 2 || parts.size() > 4) return false;
  return std::all_of(parts.begin(), parts.end(),
                     [](std::string_view part) { return !part.empty() && part.size() <= 6 && allDigits(part); });
}

bool wellFormedHash(std::string_view hash) {
  return hash.size() == 64 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// "1.10" is newer than "1.9" because 10 > 9 as integers, and "1.2" equals "1.2.0".
int Compare(std::string_view a, std::string_view b) {
  std::vector<std::string_view> as = base::Split(a, '.');
  std::vector<std::string_view> bs = base::Split(b, '.');
  for (size_t i = 0; i < std::max(as.size(), bs.size()); ++i) {
    int64_t x = i < as.size() ? partValue(as[i]) : 0;
    int64_t y = i < bs.size() ? partValue(bs[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

base::Status checkManifest(const Manifest& m) {
  if (m.Kind != "release") return base::Fail("el documento no es una versión");
  if (!wellFormedVersion(m.Version)) return base::Fail("versión mal formada");
  if (!wellFormedHash(m.SHA256)) return base::Fail("SHA-256 mal formado");
  if (m.Size < 1 || m.Size > kMaxReleaseSize) return base::Fail("tamaño no válido");
  if (m.Platform != kPlatform || m.Arch != kArch) return base::Fail("la versión es para " + m.Platform + "/" + m.Arch);
  return {};
}

std::chrono::nanoseconds trial(const Manifest& manifest, const TrialBounds& bounds) {
  // Zero means unset and takes the standard length as it is, without clamping.
  if (manifest.TrialSeconds == 0) return bounds.standard;
  std::chrono::nanoseconds asked = std::chrono::seconds(manifest.TrialSeconds);
  // With the default bounds, 5 seconds becomes 15 and 3600 becomes 1800; a negative value also
  // ends at the minimum. The bounds must have min no greater than max.
  return std::clamp(asked, bounds.min, bounds.max);
}

}  // namespace update
