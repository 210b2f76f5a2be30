#include "internal/detect/quarantine.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/random.h"
#include "internal/detect/clock.h"
#include "internal/detect/masked_copy.h"
#include "internal/detect/quarantine_folder.h"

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

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// No write reached the file between the two looks at it. The change time
// moves with every write and cannot be set back by the file's owner.
bool unwritten(const struct stat& before, const struct stat& now) {
  return now.st_size == before.st_size && sameTime(now.st_mtim, before.st_mtim) &&
         sameTime(now.st_ctim, before.st_ctim);
}

// The same, once the file's name is gone: removing the name moves the change
// time, so only the size and the modification time tell.
bool unwrittenSinceRemoval(const struct stat& before, const struct stat& now) {
  return now.st_size == before.st_size && sameTime(now.st_mtim, before.st_mtim);
}

bool after(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// File times come from a clock that may move only once per tick, so a write
// in the tick of the last change could leave them as they were. Waiting
// until that clock has passed the change time (at most a tick, and only for
// a file changed a moment ago) makes every later write show in the times.
// The change time, unlike the modification time, cannot be set by the
// file's owner.
void waitPastLastChange(const struct stat& info) {
#ifdef CLOCK_REALTIME_COARSE
  constexpr clockid_t kFileClock = CLOCK_REALTIME_COARSE;
#else
  constexpr clockid_t kFileClock = CLOCK_REALTIME;
#endif
  for (int i = 0; i < 1000; ++i) {  // about a second at most, for a clock set back
    struct timespec now {};
    if (::clock_gettime(kFileClock, &now) != 0 || after(now, info.st_ctim)) return;
    const struct timespec pause = {.tv_sec = 0, .tv_nsec = 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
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

// Creates name in folder for writing, only when nothing is there; never
// through a link.
base::Result<base::UniqueFd> createIn(const base::ParentFolder& at, mode_t mode, const std::string& path) {
  base::UniqueFd fd(
      ::openat(at.folder.get(), at.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return base::Fail(base::ErrnoError("crear " + path, errno));
  return fd;
}

// Removes name from folder only while it is still the file created: the
// folder's owner may have put something else there since.
void removeCreated(const base::ParentFolder& at, const struct stat& created) {
  struct stat named {};
  if (::fstatat(at.folder.get(), at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (sameFile(created, named)) ::unlinkat(at.folder.get(), at.name.c_str(), 0);
}

// Puts the content of file, whose name was just removed, back at its name
// with its owner and mode, when nothing has taken the name since.
base::Status putBack(const base::ParentFolder& at, int file, const struct stat& info, const std::string& path) {
  auto out = createIn(at, 0600, path);
  if (!out) return base::Fail(out.error());
  char buffer[64 * 1024];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(file, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("leer " + path, errno));
    if (n == 0) break;
    if (auto written = base::WriteAll(out->get(), std::string_view(buffer, static_cast<size_t>(n)), "escribir " + path);
        !written) {
      return written;
    }
    offset += n;
  }
  (void)::fchown(out->get(), info.st_uid, info.st_gid);
  (void)::fchmod(out->get(), info.st_mode & 07777);
  return syncAndClose(*out, path);
}

}  // namespace

base::Result<QuarantineEntry> Quarantine(const std::string& path, const std::string& folder,
                                         const std::string& sha256) {
  // Every step works relative to the file's folder as opened here, so no
  // folder swapped for a link later can turn it to another file.
  auto at = base::OpenParentNoFollow(path);
  if (!at) return base::Fail(at.error());
  struct stat info {};
  if (::fstatat(at->folder.get(), at->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("leer los datos de " + path, errno));
  }
  if (!S_ISREG(info.st_mode)) return base::Fail(ErrNotRegular());
  if (!isSha256Hex(sha256)) return base::Fail(ErrChanged());  // no content hashes to it
  base::UniqueFd file(::openat(at->folder.get(), at->name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    return base::Fail(base::Error::WithCause(ErrChanged().message(), base::ErrnoError("abrir " + path, errno)));
  }
  struct stat before {};
  if (::fstat(file.get(), &before) != 0 || !sameFile(before, info)) return base::Fail(ErrChanged());

  if (auto made = makeQuarantineFolder(folder); !made) return base::Fail(made.error());
  auto locked = lockQuarantineFolder(folder);
  if (!locked) return base::Fail(locked.error());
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

  // The hash is taken from the very bytes that are masked into the copy, and
  // the copy counts only if no write reached the file from before the first
  // byte was read until its name is gone.
  waitPastLastChange(before);
  if (::fstat(file.get(), &before) != 0) return fail(base::ErrnoError("leer los datos de " + path, errno));
  base::Hasher hasher(base::HashKind::SHA256);
  byteReader readFile = fdReader(file.get(), path);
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
  // Remove the name only while it still holds the file that was copied, as
  // it was copied.
  struct stat current {}, named {};
  if (::fstat(file.get(), &current) != 0 || !unwritten(before, current)) return fail(ErrChanged());
  if (::fstatat(at->folder.get(), at->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, info)) {
    return fail(ErrChanged());
  }
  if (::unlinkat(at->folder.get(), at->name.c_str(), 0) != 0) return fail(base::ErrnoError("eliminar " + path, errno));
  // A write that landed between the last look and the removal is in the
  // file only: the file goes back, with it.
  if (::fstat(file.get(), &current) != 0 || !unwrittenSinceRemoval(before, current)) {
    if (auto back = putBack(*at, file.get(), info, path); !back) {
      return base::Fail(base::Error::WithCause(
          ErrChanged().message() + "; la muestra " + entry.ID + " queda en cuarentena: " + back.error().message(),
          ErrChanged()));
    }
    return fail(ErrChanged());
  }
  // The name removed was another file's when the folder's owner swapped it
  // in at the last moment: the file detected is still about.
  if (current.st_nlink >= before.st_nlink) return fail(ErrChanged());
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
  // Created relative to its folder as opened here, so a folder along the
  // path swapped for a link cannot take the file somewhere else.
  auto at = base::OpenParentNoFollow(path);
  if (!at) return base::Fail(at.error());
  auto created = createIn(*at, mode, path);
  if (!created) return base::Fail(created.error());
  base::UniqueFd out = std::move(*created);
  struct stat createdInfo {};
  (void)::fstat(out.get(), &createdInfo);
  auto fail = [&](const base::Error& error) {
    out.reset();
    removeCreated(*at, createdInfo);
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
