// What the mirror store keeps beside each downloaded container, and what an
// update reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/clamav/container.h"

namespace clamav {

// The largest container a mirror download may bring (512 MiB).
inline constexpr int64_t kMaxMirrorDownload = int64_t{512} << 20;

// "<name>.cvd.json": the version of the stored container, the mirror's
// Last-Modified of its download (possibly empty), and when it was stored.
struct cvdMeta {
  int64_t Version = 0;
  std::string LastModified;
  base::Time CheckedAt;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("version", &cvdMeta::Version), field("lastModified", &cvdMeta::LastModified),
                  field("checkedAt", &cvdMeta::CheckedAt));
  }
};

// The outcome of an update: Changed when a database was stored, even when
// another failed; Status holds the failures, one per line.
struct Updated {
  bool Changed = false;
  base::Status Status;
};

// The check every mirror download goes through, on the file it was stored
// in (fd, read by position): at most max bytes, then a container whose
// header parses and whose digest and signature verify.
base::Result<Header> checkDownload(int fd, int64_t max, const signingKey& key = officialKey());

}  // namespace clamav
