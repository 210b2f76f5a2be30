// Ransomware decoys: one decoy document in each watched folder, rewritten
// when it goes missing or changes, with a critical event when that happens
// to a decoy written before.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/slice.h"
#include "internal/protocol/records.h"

namespace detect {

// The name of the decoy in each watched folder.
inline constexpr const char* kDecoyName = ".vantor-canary-do-not-touch.docx";

// The decoys written so far. Kept in the agent's state; not safe for use
// from several threads at once (the agent's main task owns it).
struct Canaries {
  // Decoy path -> SHA-256 (lower-case hex) of the content last written there.
  base::Map<std::string> Hashes;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("hashes", &Canaries::Hashes));
  }
  // The stored record only; what was last reported is not part of it.
  friend bool operator==(const Canaries& a, const Canaries& b) { return a.Hashes == b.Hashes; }

  // Brings the decoys in line with folders: a decoy is written where none
  // was recorded, rewritten where it went missing or changed, and decoys of
  // folders no longer listed are removed when unchanged and forgotten.
  // Returns one "ransomware.canary" event per recorded decoy found missing
  // ("eliminado") or changed ("modificado"), in the order of folders, but
  // only when that state differs from the one last reported for it. Each
  // folder is reached without following a link a user could have planted
  // there (base::OpenParentNoFollow), and the decoy is read, written and
  // removed relative to it: a folder reached only through such a link counts
  // as one where the write fails. Writes go through a temporary sibling
  // renamed over the decoy, never through whatever stands there.
  std::vector<protocol::Event> Check(const std::vector<std::string>& folders);

  // Removes every recorded decoy that is still unchanged and forgets them all.
  void Remove();

 private:
  // Decoy path -> state word last reported for it, until a rewrite succeeds.
  std::map<std::string, std::string> reported_;
};

// The decoy bytes for folder (its text as listed, not cleaned).
std::string canaryContent(const std::string& folder);

// Deletes the file at path only when its content still hashes to sha256,
// reaching it as Check does; anything else is left alone and nothing is
// reported.
void removeDecoy(const std::string& path, const std::string& sha256);

}  // namespace detect
