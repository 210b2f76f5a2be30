// Release notices: the manifest a signed notice carries, its checks, and how
// release versions compare.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace update {

// This build's platform and processor words, which a release must name.
#if defined(__APPLE__)
inline constexpr std::string_view kPlatform = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif
#if defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "amd64";
#endif

// The largest executable a release may carry (256 MiB).
inline constexpr int64_t kMaxReleaseSize = int64_t{256} << 20;

struct Manifest {
  std::string Kind;  // "release"
  std::string Version;
  std::string Platform;
  std::string Arch;
  std::string SHA256;  // lower-case hex of the executable
  int64_t Size = 0;
  std::string URL;
  int TrialSeconds = 0;  // 0: the default trial

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("kind", &Manifest::Kind), field("version", &Manifest::Version),
                  field("platform", &Manifest::Platform), field("arch", &Manifest::Arch),
                  field("sha256", &Manifest::SHA256), field("size", &Manifest::Size), field("url", &Manifest::URL),
                  field("trialSeconds", &Manifest::TrialSeconds, kOmitEmpty));
  }
};

// Negative, zero or positive as a is older than, equal to or newer than b.
// Parts are compared as integers; a missing or non-numeric part counts as 0.
int Compare(std::string_view a, std::string_view b);

// The checks of a verified notice's manifest, in order; the first failure.
base::Status checkManifest(const Manifest& manifest);

// Bounds of a release's trial run; tests shorten them.
struct TrialBounds {
  std::chrono::nanoseconds standard{std::chrono::minutes(5)};
  std::chrono::nanoseconds min{std::chrono::seconds(15)};
  std::chrono::nanoseconds max{std::chrono::minutes(30)};
};

// How long a started release has to commit itself: the standard length
// when TrialSeconds is 0, else TrialSeconds held within the bounds.
std::chrono::nanoseconds trial(const Manifest& manifest, const TrialBounds& bounds = {});

}  // namespace update
