#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>

#include "internal/base/errno_error.h"
#include "internal/base/random.h"

namespace base {
namespace {

// "verb path".
std::string Action(std::string_view verb, const std::filesystem::path& path) {
  std::string text(verb);
  text += ' ';
  text += path.string();
  return text;
}

// Tries before giving up on a free temporary name.
constexpr int kTemporaryNameTries = 100;

// Creates a new dot-prefixed sibling of name in folder, mode 0600, never
// through a link, and tells its name: same file system for the rename,
// hidden from listings, and never shared by two writers. shown names the
// file in errors.
Result<UniqueFd> createTemporaryAt(int folder, const std::string& name, const std::string& shown, std::string& temp) {
  const std::string what = Action("crear el archivo temporal de", shown);
  for (int tries = 1;; ++tries) {
    auto suffix = RandomHex(4, what);
    if (!suffix) return Fail(suffix.error());
    temp = "." + name + ".tmp-" + *suffix;
    UniqueFd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EEXIST || tries == kTemporaryNameTries) return Fail(ErrnoError(what, errno));
  }
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Links followed on one path at most, as the system itself allows.
constexpr int kMaxLinks = 40;

// The elements of a path in order; empty and "." elements carry no step.
std::deque<std::string> pathElements(std::string_view text) {
  std::deque<std::string> elements;
  while (!text.empty()) {
    const size_t slash = text.find('/');
    const std::string_view element = text.substr(0, slash);
    if (!element.empty() && element != ".") elements.emplace_back(element);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return elements;
}

// The target of the link name in folder when no one but root could have put
// it there or changed it: root owns the link and the folder, and the folder
// is writable by no one else. Nothing for any other entry.
std::optional<std::string> trustedLinkTarget(int folder, const std::string& name) {
  struct stat link {}, holder {};
  if (::fstatat(folder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return std::nullopt;
  if (::fstat(folder, &holder) != 0) return std::nullopt;
  if (link.st_uid != 0 || holder.st_uid != 0 || (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  char target[4096];
  const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) == sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

bool isLink(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

const Error& ErrLinkInPath() {
  static const Error error("la ruta pasa por un enlace simbólico que un usuario pudo poner");
  return error;
}

Result<ParentFolder> OpenParentNoFollow(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.empty()) return Fail(ErrnoError("abrir la ruta vacía", ENOENT));
  if (text.back() == '/') return Fail(ErrnoError(Action("abrir", path), EISDIR));
  if (text.find('\0') != std::string::npos) return Fail(ErrnoError("abrir una ruta con un byte nulo", EINVAL));
  const size_t lastSlash = text.rfind('/');
  std::string name = lastSlash == std::string::npos ? text : text.substr(lastSlash + 1);
  std::deque<std::string> pending =
      pathElements(lastSlash == std::string::npos ? std::string_view() : std::string_view(text).substr(0, lastSlash));
  UniqueFd folder(::open(text.front() == '/' ? "/" : ".", kFolderFlags));
  if (!folder) return Fail(ErrnoError(Action("abrir la carpeta de", path), errno));
  for (int links = 0; !pending.empty();) {
    const std::string element = std::move(pending.front());
    pending.pop_front();
    UniqueFd next(::openat(folder.get(), element.c_str(), kFolderFlags));
    if (next) {
      folder = std::move(next);
      continue;
    }
    const int error = errno;
    const std::string where = "abrir la carpeta " + element + " de " + text;
    if (error != ELOOP && error != ENOTDIR) return Fail(ErrnoError(where, error));
    std::optional<std::string> target = trustedLinkTarget(folder.get(), element);
    if (!target) {
      if (isLink(folder.get(), element)) return Fail(Error::Wrap(where, ErrLinkInPath()));
      return Fail(ErrnoError(where, ENOTDIR));
    }
    if (++links > kMaxLinks) return Fail(ErrnoError(where, ELOOP));
    std::deque<std::string> expanded = pathElements(*target);
    pending.insert(pending.begin(), expanded.begin(), expanded.end());
    if (target->front() == '/') {
      folder.reset(::open("/", kFolderFlags));
      if (!folder) return Fail(ErrnoError(where, errno));
    }
  }
  return ParentFolder{std::move(folder), std::move(name)};
}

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
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return Fail(ErrnoError(Action("crear el archivo temporal de", path), errno));
  return WriteFileAtomicAt(folder.get(), path.filename().string(), bytes, mode, path.string());
}

Status WriteFileAtomicAt(int folder, const std::string& name, std::string_view bytes, mode_t mode,
                         const std::string& shown) {
  std::string temp;
  auto created = createTemporaryAt(folder, name, shown, temp);
  if (!created) return Fail(created.error());
  UniqueFd fd = std::move(*created);
  const std::string shownTemp = (std::filesystem::path(shown).parent_path() / temp).string();

  auto fail = [&](const Error& error) {
    ::unlinkat(folder, temp.c_str(), 0);
    return Fail(error);
  };
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) {
    return fail(ErrnoError(Action("cambiar el modo de", shownTemp), errno));
  }
  if (auto written = WriteAll(fd.get(), bytes, Action("escribir", shownTemp)); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(ErrnoError(Action("sincronizar", shownTemp), errno));
  if (::close(fd.release()) != 0) return fail(ErrnoError(Action("cerrar", shownTemp), errno));
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    return fail(ErrnoError("renombrar " + shownTemp + " a " + shown, errno));
  }
  // The rename is on disk only once the folder is.
  if (::fsync(folder) != 0) return Fail(ErrnoError("sincronizar la carpeta de " + shown, errno));
  return {};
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

Result<UniqueFd> OpenNoFollow(const std::filesystem::path& path) { return OpenNoFollowAt(AT_FDCWD, path.string()); }

Result<UniqueFd> OpenNoFollowAt(int folder, const std::string& name) {
  // O_NONBLOCK keeps a FIFO or a device from holding the open; it has no
  // effect on the regular file that is accepted below.
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(ErrnoError(Action("abrir", name), errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail(ErrnoError(Action("leer los datos de", name), errno));
  if (!S_ISREG(info.st_mode)) return Fail(name + " no es un archivo regular");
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
