/*
 * Prepares the quarantine folder and gives each caller a shared flock on it. Getting the exclusive
 * lock first, without waiting, shows that no other caller holds the shared one, so whatever lacks
 * a record is abandoned and can be deleted. The same descriptor is then switched to the shared
 * lock and handed back. The folder must exist by then, because opening it does not create it.
 */
#include "internal/detect/quarantine_folder.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/base/errno_error.h"
#include "internal/base/paths.h"

namespace detect {
namespace {

// A sample "<id>.bin", or the temporary file of a record being written
// (".<id>.json.tmp-" and a random suffix).
const re2::RE2& leftoverPattern() {
  static const re2::RE2 pattern(R"(^([a-f0-9]{32})\.bin$|^\.([a-f0-9]{32})\.json\.tmp-.+$)");
  return pattern;
}

bool exists(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes the samples whose record is missing and the records never
// finished. Only called while no quarantine runs; errors are ignored, the
// next quarantine tries again.
void removeLeftovers(int folder, const std::string& path) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
    const std::string name = entry.path().filename().string();
    std::string sampleID, recordID;
    if (!re2::RE2::FullMatch(name, leftoverPattern(), &sampleID, &recordID)) continue;
    // A temporary record leaves sampleID empty, so it is removed without this lookup.
    if (!sampleID.empty() && exists(folder, sampleID + ".json")) continue;
    ::unlinkat(folder, name.c_str(), 0);
  }
}

base::Status lock(int fd, int operation, const std::string& folder) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("bloquear la carpeta " + folder, errno));
  }
  return {};
}

}  // namespace

base::Status makeQuarantineFolder(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return base::Fail(base::ErrnoError("crear la carpeta " + folder, ENOTDIR));
  }
  const std::string parent = std::filesystem::path(base::CleanPath(folder)).parent_path().string();
  if (!parent.empty() && parent != "/" && parent != folder) {
    if (auto made = makeQuarantineFolder(parent); !made) return made;
  }
  // EEXIST counts as success: another caller may have created the folder since the stat above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError("crear la carpeta " + folder, errno));
  }
  return {};
}

base::Result<base::UniqueFd> lockQuarantineFolder(const std::string& folder) {
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("abrir la carpeta " + folder, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) removeLeftovers(fd.get(), folder);
  // Switching a flock is not atomic: the exclusive lock can be dropped before the shared one is
  // granted, and another caller may clean up in between. A sample must therefore not be written
  // before this function returns.
  if (auto shared = lock(fd.get(), LOCK_SH, folder); !shared) return base::Fail(shared.error());
  return fd;
}

}  // namespace detect
