/*
 * Gathers the accepted names first and removes afterwards, so the listing is finished before the
 * folder changes.
 */
#include "internal/base/leftover_temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/folder_names.h"

namespace base {

void RemoveLeftoverTemporaries(int folder, const std::function<bool(std::string_view)>& isTemporary) {
  std::vector<std::string> candidates;
  for (std::string& name : ListFolderNames(folder).names) {
    if (isTemporary(name)) candidates.push_back(std::move(name));
  }
  for (const std::string& name : candidates) {
    struct stat info {};
    // With AT_SYMLINK_NOFOLLOW a link is described as itself and fails the regular-file check
    // below; a name that has vanished meanwhile is skipped.
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    ::unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace base
