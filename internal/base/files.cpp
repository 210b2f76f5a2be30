#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/base/errno_error.h"

namespace base {
namespace {

// "verb path".
std::string Action(std::string_view verb, const std::filesystem::path& path) {
  std::string text(verb);
  text += ' ';
  text += path.string();
  return text;
}

// Syncs a folder so that a rename inside it is on disk.
Status SyncDir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(Action("abrir la carpeta", dir), errno));
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError(Action("sincronizar la carpeta", dir), errno));
  return {};
}

}  // namespace

Status WriteAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrnoError(what, n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // A dot-prefixed unique sibling: same file system for the rename, hidden
  // from listings, and never shared by two writers.
  std::string temp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return Fail(ErrnoError(Action("crear el archivo temporal de", path), errno));

  auto fail = [&](const Error& error) {
    ::unlink(temp.c_str());
    return Fail(error);
  };
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) {
    return fail(ErrnoError(Action("cambiar el modo de", temp), errno));
  }
  if (auto written = WriteAll(fd.get(), bytes, Action("escribir", temp)); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(ErrnoError(Action("sincronizar", temp), errno));
  if (::close(fd.release()) != 0) return fail(ErrnoError(Action("cerrar", temp), errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(ErrnoError("renombrar " + temp + " a " + path.string(), errno));
  }
  return SyncDir(dir);
}

Status EnsurePrivateDir(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path.lexically_normal()) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(ErrnoError(Action("crear la carpeta", partial), errno));
    }
  }
  // fchmod on a no-follow handle: chmod by name would follow a link planted
  // in place of the folder and change whatever it points to.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(Action("abrir la carpeta", path), errno));
  if (::fchmod(fd.get(), 0700) != 0) {
    return Fail(ErrnoError(Action("cambiar el modo de la carpeta", path), errno));
  }
  return {};
}

Result<UniqueFd> OpenNoFollow(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO or a device from holding the open; it has no
  // effect on the regular file that is accepted below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(ErrnoError(Action("abrir", path), errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail(ErrnoError(Action("leer los datos de", path), errno));
  if (!S_ISREG(info.st_mode)) return Fail(path.string() + " no es un archivo regular");
  return fd;
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(Action("abrir", path), errno));
  std::string content;
  struct stat info {};
  // The size is only a hint: cap it so a sparse or lying file cannot force a huge allocation.
  constexpr off_t kMaxReserve = 64 << 20;
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    content.reserve(static_cast<size_t>(std::min(info.st_size, kMaxReserve)));
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(Action("leer", path), errno));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace base
