// Keeping a local copy of a block-list feed current: a conditional GET that
// replaces the file atomically only after a complete, size-checked and (when
// asked) hash-checked download. The validators of the last good download
// live in a sidecar file, the feed's path + ".meta".
//
// Threads: no shared state; downloads into one folder do not collide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json.h"

namespace webfilter {

// "lista sin cambios": the server answered 304; the caller treats it as success.
const base::Error& ErrNotModified();

// The sidecar record.
struct downloadMeta {
  std::string ETag;
  std::string LastModified;
  std::string SHA256;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("etag", &downloadMeta::ETag, kOmitEmpty),
                  field("last_modified", &downloadMeta::LastModified, kOmitEmpty),
                  field("sha256", &downloadMeta::SHA256));
  }
};

// Fetches url into path when it changed. client may be null for the default
// client (proxy from the environment, redirects followed); ctx bounds the
// whole exchange. expected is a hexadecimal SHA-256 or empty. On any failure
// path and its sidecar are unchanged and no temporary file remains.
base::Status Download(const base::Context& ctx, const base::http::Client* client, std::string_view url,
                      const std::filesystem::path& path, int64_t maxBytes, std::string_view expected);

}  // namespace webfilter
