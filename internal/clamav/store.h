// The folder of the official ClamAV databases ("main.cvd", "daily.cvd"),
// kept current from a mirror, and of the compiled cache made from them.
//
// The store keeps no state in memory: everything lives in Dir, and files are
// replaced by rename, so a process that maps or reads an old file is not
// disturbed. Run one Update at a time per folder. Errors are returned, never
// logged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/clamav/db.h"
#include "internal/clamav/mirror_update.h"

namespace clamav {

struct Store {
  std::string Dir;
  // Sends the mirror requests; not owned, may be null: the store then uses a
  // client of its own (600 s per request, proxy from the environment,
  // redirects followed).
  const base::http::Client* Client = nullptr;
  // Sent as "User-Agent" when not empty.
  std::string UserAgent;
  // A bigger download is refused.
  int64_t MaxDownload = kMaxMirrorDownload;

  // Refreshes "main" and then "daily" from the mirror; a failure of one does
  // not stop the other.
  Updated Update(const base::Context& context, std::string_view mirror) const;
  // Loads the stored containers (signed ones only), builds the DB and writes
  // it as the compiled cache in Dir.
  base::Result<std::shared_ptr<const DB>> Compile() const;
  // Maps the compiled cache of Dir.
  base::Result<std::shared_ptr<const DB>> Open() const;
  // The databases whose meta record holds a version above 0.
  std::map<std::string, int64_t> Versions() const;

  // ---- inside the package ----
  std::string metaPath(std::string_view name) const;
  // The meta record; anything unreadable counts as the empty record.
  cvdMeta readMeta(std::string_view name) const;
  // Fetches one database and stores it when it is newer or missing.
  Updated updateOne(const base::Context& context, const base::http::Client& client, const std::string& url,
                    std::string_view name) const;
};

// The versions of the store's databases that db was compiled from, as its
// load counters keep the headers of the containers it read: keyed like
// Versions(), so that the two compare, and empty for a DB made from
// anything else. What a loaded DB holds, whatever has been stored since.
std::map<std::string, int64_t> CompiledVersions(const DB& db);

}  // namespace clamav
