// Staging a release: download, check against the signed manifest, install on trial.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/http_client.h"
#include "internal/secure/dir.h"
#include "internal/update/records.h"
#include "internal/update/store.h"

namespace update {
namespace {

// Releases come through the default policy: proxy from the environment,
// redirects followed, only the caller's context as a time limit.
const base::http::Client& downloadClient() {
  static const base::http::Client client;
  return client;
}

// Removes the download in progress whatever the outcome.
struct removeOnExit {
  std::string path;
  // Runs on success too: after the rename the .part name is gone, so unlink finds nothing and the
  // installed file stays.
  ~removeOnExit() { ::unlink(path.c_str()); }
};

}  // namespace

base::Status Store::Stage(const base::Context& context, std::string_view payload, std::string_view signature,
                          const Manifest& manifest) const {
  if (auto made = secure::Dir(Dir); !made) return made;
  const std::string folder = Dir + "/" + manifest.Version;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError("crear " + folder, errno));
  }

  const std::string target = binary(manifest.Version);
  const removeOnExit part{target + ".part"};
  // O_TRUNC empties a .part left by an interrupted run, and O_NOFOLLOW refuses a symbolic link in
  // its place. The 0700 mode travels with the rename, so the installed file is executable.
  base::UniqueFd file(::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!file) return base::Fail(base::ErrnoError("crear " + part.path, errno));

  base::Hasher hash(base::HashKind::SHA256);
  int64_t copied = 0;
  // One byte past the signed size is enough to expose a longer body: with Size 5 the reading stops
  // at 6, and 6 != 5 fails the check below.
  base::http::Request request{.url = manifest.URL, .max_body = manifest.Size + 1};
  request.sink = [&](std::string_view chunk) -> base::Status {
    copied += static_cast<int64_t>(chunk.size());
    hash.Update(chunk);
    return base::WriteAll(file.get(), chunk, "escribir la descarga");
  };
  auto response = downloadClient().Do(context, request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return base::Fail("descarga: HTTP " + std::to_string(response->status));
  // Data is flushed before the rename, so a crash does not leave the final name on a half-written
  // executable.
  if (::fsync(file.get()) != 0) return base::Fail(base::ErrnoError("sincronizar " + part.path, errno));
  if (::close(file.release()) != 0) return base::Fail(base::ErrnoError("cerrar " + part.path, errno));
  if (copied != manifest.Size || hash.HexDigest() != manifest.SHA256) {
    return base::Fail("el archivo descargado no coincide con la versión firmada");
  }
  if (::rename(part.path.c_str(), target.c_str()) != 0) {
    return base::Fail(base::ErrnoError("renombrar " + part.path, errno));
  }

  slot staged{.Release = {std::string(payload), std::string(signature)}, .Trial = true};
  slot current;
  // Only a committed release becomes Previous. With 1.0 committed, staging 1.1 keeps 1.0; staging
  // 1.2 over 1.1 on trial keeps none, and neither does an unreadable record.
  if (auto found = read(slotPath(), current); found && *found && !current.Trial) staged.Previous = current.Release;
  // The executable is already in place when the record names it. Pruning has to wait for this
  // write, since until then the old record still needs its folder.
  if (auto written = write(slotPath(), staged); !written) return written;
  prune(&staged);
  return {};
}

}  // namespace update
