/*
 * Turns the agent's state into an indented JSON file and back, and answers from it who has local
 * control and whether an enrolment token fits. Save builds the whole text before it touches the
 * disk, then passes through the folder check, the temporary file and the rename, and stops at the
 * first step that fails. Until the rename, the previous document stays as it was. Load uses none
 * of these steps and changes nothing on disk.
 */
#include "internal/agent/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"

namespace agent {
namespace {

using base::ErrnoError;
using base::Fail;
using base::UniqueFd;

// A bare "state.json" has no parent, and open needs a name, so the current folder stands in.
std::string folderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// One write may take only part of the bytes, so the rest is tried again; a call interrupted by a
// signal is repeated. The path serves the error text alone.
base::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("escribir " + path, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Syncing a file does not cover its name; the rename survives a power cut only once the folder is
// synced too.
base::Status syncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("abrir la carpeta " + folder, errno));
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sincronizar la carpeta " + folder, errno));
  return {};
}

}  // namespace

base::Status MakeStateDirPrivate(const std::string& folder) {
  // The checks and the mode change go through one no-follow handle, so a
  // folder swapped for a link in between changes nothing.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return base::EnsurePrivateDir(folder);
    return Fail(ErrnoError("abrir la carpeta " + folder, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail(ErrnoError("leer la carpeta " + folder, errno));
  // Comes before the mode change, so that a refused folder keeps its mode.
  if ((info.st_mode & (S_IWOTH | S_ISVTX)) != 0) return Fail("la carpeta del estado es compartida: " + folder);
  if (::fchmod(fd.get(), 0700) != 0) return Fail(ErrnoError("cambiar el modo de la carpeta " + folder, errno));
  return {};
}

base::Status State::Save(const std::string& path) const {
  const std::string bytes = base::json::MarshalIndent(*this);
  const std::string folder = folderOf(path);
  if (auto made = MakeStateDirPrivate(folder); !made) return made;

  // A temporary left by a run that died is replaced, whatever stands there
  // (a link is removed, never followed), so temporaries never pile up.
  const std::string temp = path + ".tmp";
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("borrar " + temp, errno));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(ErrnoError("crear " + temp, errno));
  if (auto written = writeAll(fd.get(), bytes, temp); !written) return written;
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sincronizar " + temp, errno));
  // Closed by hand to catch a late write error before the rename. release gives up ownership, so
  // the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return Fail(ErrnoError("cerrar " + temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return Fail(ErrnoError("renombrar " + temp, errno));
  return syncFolder(folder);
}

base::Result<State> Load(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  State state;
  if (auto decoded = base::json::Unmarshal(*bytes, state); !decoded) return Fail(decoded.error());
  // A zero time in the document means no contact yet, so it becomes absent like a missing field.
  if (state.ContactAt && state.ContactAt->IsZero()) state.ContactAt.reset();
  return state;
}

std::string enrollmentTokenSHA256(std::string_view token) { return base::Sha256Hex(token); }

bool State::MatchesEnrollmentToken(std::string_view token) const {
  return token.empty() || enrollmentTokenSHA256(token) == EnrollmentTokenSHA256;
}

// Without a console the administrators decide. With one, they need a policy that says "admins"; no
// policy or any other word gives "none".
std::string LocalControl(const State& state) {
  if (state.Server.empty()) return "admins";
  if (state.Policy && state.Policy->Document.LocalControl == "admins") return "admins";
  return "none";
}

}  // namespace agent
