#include "internal/detect/quarantine.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/random.h"
#include "internal/detect/clock.h"
#include "internal/detect/masked_copy.h"

namespace detect {

const base::Error& ErrNotRegular() {
  static const base::Error error("solo se aíslan archivos regulares");
  return error;
}

const base::Error& ErrChanged() {
  static const base::Error error("el archivo cambió desde la detección");
  return error;
}

const base::Error& ErrInvalidID() {
  static const base::Error error("identificador de cuarentena no válido");
  return error;
}

namespace {

// A record is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxRecordBytes = 1 << 20;

const re2::RE2& idPattern() {
  static const re2::RE2 pattern("^[a-f0-9]{32}$");
  return pattern;
}

bool isSha256Hex(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string memberPath(const std::string& folder, const std::string& id, const char* suffix) {
  return base::CleanPath(folder + "/" + id + suffix);
}

base::Result<std::string> newID() { return base::RandomHex(16, "leer el origen aleatorio"); }

// Creates folder and its missing parents with mode 0700; an existing folder
// is left as it is.
base::Status makeFolder(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return base::Fail(base::ErrnoError("crear la carpeta " + folder, ENOTDIR));
  }
  const std::string parent = std::filesystem::path(base::CleanPath(folder)).parent_path().string();
  if (!parent.empty() && parent != "/" && parent != folder) {
    if (auto made = makeFolder(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError("crear la carpeta " + folder, errno));
  }
  return {};
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens path for reading without following a link, and only when it is
// still the file that seen describes.
base::Result<base::UniqueFd> openSameFile(const std::string& path, const struct stat& seen) {
  auto fd = base::OpenNoFollow(path);
  if (!fd) return base::Fail(base::Error::WithCause(ErrChanged().message(), fd.error()));
  struct stat now {};
  if (::fstat(fd->get(), &now) != 0 || !sameFile(now, seen)) return base::Fail(ErrChanged());
  return fd;
}

// Closes fd after syncing it, so that the bytes are on disk before the
// caller removes the only other copy.
base::Status syncAndClose(base::UniqueFd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("sincronizar " + path, errno));
  if (::close(fd.release()) != 0) return base::Fail(base::ErrnoError("cerrar " + path, errno));
  return {};
}

base::Result<std::string> readRecord(const std::string& path) {
  auto fd = base::OpenNoFollow(path);
  if (!fd) return base::Fail(fd.error());
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("leer " + path, errno));
    }
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxRecordBytes) return base::Fail("registro de cuarentena demasiado grande: " + path);
  }
}

// The id of a record as the system reports it: -1 when it has none.
int64_t ownerID(unsigned id) { return id == static_cast<unsigned>(-1) ? -1 : static_cast<int64_t>(id); }

// A recorded owner id as chown takes it; -1 (or a value no system id
// can have) leaves that part unchanged.
template <class Id>
Id chownID(int64_t id) {
  if (id < 0 || id >= static_cast<int64_t>(static_cast<Id>(-1))) return static_cast<Id>(-1);
  return static_cast<Id>(id);
}

}  // namespace

base::Result<QuarantineEntry> Quarantine(const std::string& path, const std::string& folder,
                                         const std::string& sha256) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return base::Fail(base::ErrnoError("leer los datos de " + path, errno));
  if (!S_ISREG(info.st_mode)) return base::Fail(ErrNotRegular());
  if (!isSha256Hex(sha256)) return base::Fail(ErrChanged());  // no content hashes to it
  auto file = openSameFile(path, info);
  if (!file) return base::Fail(file.error());

  if (auto made = makeFolder(folder); !made) return base::Fail(made.error());
  auto id = newID();
  if (!id) return base::Fail(id.error());
  QuarantineEntry entry{.ID = *id,
                        .Path = path,
                        .SHA256 = sha256,
                        .Mode = static_cast<uint32_t>(info.st_mode & 0777),
                        .UID = ownerID(info.st_uid),
                        .GID = ownerID(info.st_gid),
                        .At = now()};

  const std::string binPath = memberPath(folder, entry.ID, ".bin");
  const std::string recordPath = memberPath(folder, entry.ID, ".json");
  base::UniqueFd bin(::open(binPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!bin) return base::Fail(base::ErrnoError("crear " + binPath, errno));
  auto fail = [&](const base::Error& error) {
    ::unlink(binPath.c_str());
    ::unlink(recordPath.c_str());
    return base::Fail(error);
  };

  // The hash is taken from the very bytes that are masked into the copy.
  base::Hasher hasher(base::HashKind::SHA256);
  byteReader readFile = fdReader(file->get(), path);
  auto hashingReader = [&](char* buffer, size_t size) -> base::Result<size_t> {
    auto n = readFile(buffer, size);
    if (!n) return base::Fail(base::Error::WithCause(ErrChanged().message(), n.error()));
    hasher.Update(std::string_view(buffer, *n));
    return n;
  };
  if (auto copied = masked(fdWriter(bin.get(), binPath), hashingReader); !copied) return fail(copied.error());
  if (auto closed = syncAndClose(bin, binPath); !closed) return fail(closed.error());
  if (hasher.HexDigest() != sha256) return fail(ErrChanged());

  if (auto written = base::WriteFileAtomic(recordPath, base::json::Marshal(entry), 0600); !written) {
    return fail(written.error());
  }
  // Remove the name only while it still holds the file that was copied.
  struct stat current {};
  if (::lstat(path.c_str(), &current) != 0 || !sameFile(current, info)) return fail(ErrChanged());
  file->reset();
  if (::unlink(path.c_str()) != 0) return fail(base::ErrnoError("eliminar " + path, errno));
  return entry;
}

base::Result<QuarantineEntry> Inspect(const std::string& id, const std::string& folder) {
  if (!re2::RE2::FullMatch(id, idPattern())) return base::Fail(ErrInvalidID());
  auto text = readRecord(memberPath(folder, id, ".json"));
  if (!text) return base::Fail(text.error());
  QuarantineEntry entry;
  if (auto decoded = base::json::Unmarshal(*text, entry); !decoded) return base::Fail(decoded.error());
  // No file name holds a NUL: such a path would be cut short by the system.
  if (entry.Path.find('\0') != std::string::npos) {
    return base::Fail("el registro de cuarentena " + id + " está dañado");
  }
  return entry;
}

base::Result<QuarantineEntry> Restore(const std::string& id, const std::string& folder) {
  auto entry = Inspect(id, folder);
  if (!entry) return entry;
  const std::string binPath = memberPath(folder, id, ".bin");
  auto bin = base::OpenNoFollow(binPath);
  if (!bin) return base::Fail(bin.error());

  const mode_t mode = entry->Mode & 0777;
  const std::string& path = entry->Path;
  base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return base::Fail(base::ErrnoError("crear " + path, errno));
  auto fail = [&](const base::Error& error) {
    out.reset();
    ::unlink(path.c_str());
    return base::Fail(error);
  };

  base::Hasher hasher(base::HashKind::SHA256);
  byteWriter writeFile = fdWriter(out.get(), path);
  auto hashingWriter = [&](std::string_view bytes) -> base::Status {
    hasher.Update(bytes);
    return writeFile(bytes);
  };
  if (auto copied = masked(hashingWriter, fdReader(bin->get(), binPath)); !copied) return fail(copied.error());
  if (hasher.HexDigest() != entry->SHA256) return fail(base::Error("la muestra " + id + " está dañada"));
  // On the descriptor, not by path: the folder's owner could have put a link
  // in place of the new file by now. Failures leave the file as created.
  (void)::fchown(out.get(), chownID<uid_t>(entry->UID), chownID<gid_t>(entry->GID));
  (void)::fchmod(out.get(), mode);
  if (auto closed = syncAndClose(out, path); !closed) return fail(closed.error());

  ::unlink(binPath.c_str());
  ::unlink(memberPath(folder, id, ".json").c_str());
  return entry;
}

}  // namespace detect
