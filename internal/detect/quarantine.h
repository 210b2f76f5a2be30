// The quarantine: a detected file moved into a folder that the caller names,
// stored masked as <id>.bin beside its record <id>.json, and put back
// exactly as it was on request. The operations keep no state in memory and
// may run on any thread; random ids and exclusive creation keep concurrent
// calls apart.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace detect {

// The record of one quarantined file, stored as <id>.json.
struct QuarantineEntry {
  std::string ID;      // 32 lower-case hex characters
  std::string Path;    // where the file was, as the caller gave it
  std::string SHA256;  // of the file's content, lower-case hex
  uint32_t Mode = 0;   // the nine permission bits
  int64_t UID = -1;    // -1: none known
  int64_t GID = -1;
  base::Time At;       // UTC
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("id", &QuarantineEntry::ID), field("path", &QuarantineEntry::Path),
                  field("sha256", &QuarantineEntry::SHA256), field("mode", &QuarantineEntry::Mode),
                  field("uid", &QuarantineEntry::UID), field("gid", &QuarantineEntry::GID),
                  field("at", &QuarantineEntry::At));
  }
  friend bool operator==(const QuarantineEntry&, const QuarantineEntry&) = default;
};

// "solo se aíslan archivos regulares"
const base::Error& ErrNotRegular();
// "el archivo cambió desde la detección": the content is not the one
// detected (or can no longer be read), or another file took its place.
const base::Error& ErrChanged();
// "identificador de cuarentena no válido"
const base::Error& ErrInvalidID();

// Moves the regular file at path into folder (created 0700 with its parents
// when missing; an existing folder keeps its mode) when its content still
// hashes to sha256 (lower-case hex, compared exactly). The content is hashed
// in the same read that writes the masked copy, so the copy is exactly the
// content recorded. On any failure nothing is left in the folder and the
// file stays where it was.
//
// path may lie in folders that an untrusted user owns: the file is reached
// and removed relative to its folder as opened once, without following a
// link that user could have planted (base::OpenParentNoFollow). A write that
// reaches the file between the copy and the removal of its name fails
// ErrChanged with the file in place (put back from the open file when the
// write landed just before the removal). Samples that a killed quarantine left in
// folder without a record are removed by the next call.
base::Result<QuarantineEntry> Quarantine(const std::string& path, const std::string& folder,
                                         const std::string& sha256);

// Reads the record of id without touching the sample. An id that is not 32
// lower-case hex characters is refused before anything is read; a record
// whose path holds a NUL byte fails "el registro de cuarentena <id> está
// dañado".
base::Result<QuarantineEntry> Inspect(const std::string& id, const std::string& folder);

// Puts the file of id back at its recorded path, which must be free, with its
// recorded mode and owner, then removes the record. Content that does not
// hash to the record fails "la muestra <id> está dañada". A failed restore
// removes what it created and keeps the record, so it can be retried. The
// file is created relative to its folder reached without following a link
// that a user could have planted; such a link along the path fails
// base::ErrLinkInPath().
base::Result<QuarantineEntry> Restore(const std::string& id, const std::string& folder);

}  // namespace detect
