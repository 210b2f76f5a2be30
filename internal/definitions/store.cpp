#include "internal/definitions/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace definitions {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEnvelopeName = "envelope.json";

// Names in Dir that are never stored sequences: a package being written, a
// package moved aside while a Save puts its replacement in place, and a
// package being removed. The last two hold the moved package under its own
// name ("N"), so that a Save cut short can be undone.
constexpr std::string_view kNewPrefix = ".nuevo-";
constexpr std::string_view kAsidePrefix = ".viejo-";
constexpr std::string_view kDoomedPrefix = ".borrar-";

base::Error fsError(std::string_view action, const fs::path& path, const std::error_code& ec) {
  return base::ErrnoError(std::string(action) + " " + path.string(), ec.value());
}

// Makes a rename or new names inside dir durable.
base::Status syncDir(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("abrir la carpeta " + dir.string(), errno));
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("sincronizar la carpeta " + dir.string(), errno));
  return {};
}

// Creates the folder and its parents with mode 0700; a folder that already
// exists keeps its mode.
base::Status ensureDir(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir.lexically_normal()) {
    partial /= part;
    if (partial.empty() || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::ErrnoError("crear la carpeta " + partial.string(), errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("examinar " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(dir.string() + " no es una carpeta");
  return {};
}

std::optional<int64_t> storedSequence(const std::string& name) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size() || value <= 0) return std::nullopt;
  return value;
}

// Removes the temporary folder when it goes out of scope, unless renamed away.
struct removeOnExit {
  fs::path path;
  ~removeOnExit() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// A new empty folder in dir named prefix followed by a random suffix.
base::Result<fs::path> makeTempFolder(const fs::path& dir, std::string_view prefix) {
  std::string name = (dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    return base::Fail(base::ErrnoError("crear la carpeta temporal en " + dir.string(), errno));
  }
  return fs::path(name);
}

// Moves dir/name into a new folder dir/<prefix><random>, where it keeps its
// name, and answers that folder. One rename: dir/name is whole before and
// gone after, never half-removed.
base::Result<fs::path> moveAside(const fs::path& dir, const std::string& name, std::string_view prefix) {
  auto holder = makeTempFolder(dir, prefix);
  if (!holder) return holder;
  const fs::path from = dir / name;
  if (::rename(from.c_str(), (*holder / name).c_str()) != 0) {
    const int failed = errno;
    ::rmdir(holder->c_str());
    return base::Fail(base::ErrnoError("apartar " + from.string(), failed));
  }
  return holder;
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An exclusive lock on the store's folder, which writers hold for a whole
// Save and readers only try, to clear leftovers: what a crashed process left
// behind is then known not to belong to a Save under way. The system drops
// the lock when its holder dies, however it dies.
class folderLock {
 public:
  static base::Result<folderLock> Take(const fs::path& dir) {
    folderLock lock(dir, false);
    if (!lock.fd_) return base::Fail(base::ErrnoError("bloquear la carpeta " + dir.string(), errno));
    return lock;
  }
  // Empty when someone else holds the lock or dir cannot be opened.
  static std::optional<folderLock> TryTake(const fs::path& dir) {
    folderLock lock(dir, true);
    if (!lock.fd_) return std::nullopt;
    return lock;
  }

 private:
  folderLock(const fs::path& dir, bool tryOnly) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    int locked;
    do {
      locked = ::flock(fd_.get(), LOCK_EX | (tryOnly ? LOCK_NB : 0));
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int failed = errno;
      fd_.reset();
      errno = failed;
    }
  }

  base::UniqueFd fd_;
};

// Clears what a Save or prune cut short left in dir; call under the lock. A
// package moved aside whose sequence has no folder goes back in place (its
// replacement never arrived); every other leftover is removed. Best effort:
// what cannot be cleared now is cleared next time.
void clearLeftovers(const fs::path& dir) {
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kNewPrefix) || name.starts_with(kAsidePrefix) || name.starts_with(kDoomedPrefix)) {
      leftovers.push_back(it->path());
    }
  }
  if (leftovers.empty()) return;
  for (const fs::path& leftover : leftovers) {
    if (leftover.filename().string().starts_with(kAsidePrefix)) {
      std::error_code listed;
      for (fs::directory_iterator it(leftover, listed), end; !listed && it != end; it.increment(listed)) {
        const std::string name = it->path().filename().string();
        if (storedSequence(name) && !present(dir / name)) (void)::rename(it->path().c_str(), (dir / name).c_str());
      }
    }
    std::error_code ignored;
    fs::remove_all(leftover, ignored);
  }
  (void)syncDir(dir);
}

}  // namespace

base::Result<std::string> readAtMost(const std::string& path, int64_t count) {
  // A FIFO or device planted in a package folder must neither block the open
  // nor be read: only a regular file reached without a link is.
  auto fd = base::OpenNoFollow(path);
  if (!fd) return base::Fail(fd.error());
  std::string bytes;
  char buffer[64 * 1024];
  while (static_cast<int64_t>(bytes.size()) < count) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buffer, count - bytes.size()));
    ssize_t n = ::read(fd->get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("leer " + path, errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

base::Result<std::string> readCapped(const std::string& path, int64_t limit) {
  auto bytes = readAtMost(path, limit + 1);
  if (bytes && static_cast<int64_t>(bytes->size()) > limit) {
    return base::Fail(fs::path(path).filename().string() + " supera el límite");
  }
  return bytes;
}

base::Status writeSynced(const std::string& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::ErrnoError("crear " + path, errno));
  if (auto written = base::WriteAll(fd.get(), bytes, "escribir " + path); !written) return written;
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("sincronizar " + path, errno));
  if (::close(fd.release()) != 0) return base::Fail(base::ErrnoError("cerrar " + path, errno));
  return {};
}

std::vector<int64_t> Store::sequences() const {
  std::vector<int64_t> found;
  std::error_code ec;
  for (fs::directory_iterator it(Dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_directory(typeError) || it->is_symlink(typeError)) continue;
    if (auto sequence = storedSequence(it->path().filename().string())) found.push_back(*sequence);
  }
  std::sort(found.rbegin(), found.rend());
  return found;
}

int64_t Store::Newest() const {
  std::vector<int64_t> stored = sequences();
  return stored.empty() ? 0 : stored.front();
}

base::Status Store::prune() const {
  std::vector<base::Error> failures;
  std::vector<int64_t> stored = sequences();
  for (size_t i = 2; i < stored.size(); ++i) {
    // Renamed out of the store first, so that a crash while deleting never
    // leaves a numbered folder half-removed.
    auto doomed = moveAside(Dir, std::to_string(stored[i]), kDoomedPrefix);
    if (!doomed) {
      failures.push_back(doomed.error());
      continue;
    }
    std::error_code ec;
    fs::remove_all(*doomed, ec);
    if (ec) failures.push_back(fsError("borrar", *doomed, ec));
  }
  if (failures.empty()) return {};
  return base::Fail(base::Error::Join(failures));
}

base::Status Store::Save(const Package& package) const {
  if (auto st = ensureDir(Dir); !st) return st;
  auto lock = folderLock::Take(Dir);
  if (!lock) return base::Fail(lock.error());
  clearLeftovers(Dir);

  auto made = makeTempFolder(Dir, kNewPrefix);
  if (!made) return base::Fail(made.error());
  removeOnExit cleanup{*made};
  const std::string temp = made->string();

  const std::string envelope = base::json::Marshal(package.Envelope());
  if (auto st = writeSynced(temp + "/" + std::string(kEnvelopeName), envelope); !st) return st;
  for (const auto& [name, bytes] : package.Files()) {
    if (auto st = writeSynced(temp + "/" + name, bytes); !st) return st;
  }
  // The names inside must be on disk before the folder takes its place.
  if (auto st = syncDir(temp); !st) return st;

  // Folders change only by rename: the old package goes aside whole, the new
  // one comes in whole, and only then is the old one deleted. A crash in
  // between leaves the old package aside, put back by the next Save or load.
  const std::string sequence = std::to_string(package.Manifest().Sequence);
  const fs::path target = fs::path(Dir) / sequence;
  removeOnExit aside;
  if (present(target)) {
    auto moved = moveAside(Dir, sequence, kAsidePrefix);
    if (!moved) return base::Fail(moved.error());
    aside.path = *moved;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int failed = errno;
    // The old package goes back; if even that fails it stays aside, whole,
    // for the next Save or load to put back.
    if (!aside.path.empty() && ::rename((aside.path / sequence).c_str(), target.c_str()) != 0) aside.path.clear();
    return base::Fail(base::ErrnoError("renombrar " + temp + " a " + target.string(), failed));
  }
  cleanup.path.clear();
  if (auto st = syncDir(Dir); !st) return st;
  return prune();
}

base::Result<Package> Store::Open(int64_t sequence, const Checks& checks) const {
  const fs::path folder = fs::path(Dir) / std::to_string(sequence);
  auto stored = readCapped((folder / kEnvelopeName).string(), kMaxEnvelopeBytes);
  if (!stored) return base::Fail(stored.error());
  protocol::Envelope envelope;
  if (auto st = base::json::Unmarshal(*stored, envelope); !st) {
    return base::Fail(base::Error::Wrap("sobre guardado ilegible", st.error()));
  }
  auto manifest = checks.Open(envelope.Payload, envelope.Signature);
  if (!manifest) return base::Fail(manifest.error());
  if (manifest->Sequence != sequence) {
    return base::Fail("la carpeta " + std::to_string(sequence) + " guarda la secuencia " +
                      std::to_string(manifest->Sequence));
  }
  auto files = ReadFiles(
      [&](const std::string& name, int64_t) -> base::Result<std::string> {
        return readCapped((folder / name).string(), packageFileLimits().find(name)->second);
      },
      *manifest);
  if (!files) return base::Fail(files.error());
  return Build(envelope.Payload, envelope.Signature, std::move(*files), *manifest);
}

std::pair<std::optional<Package>, std::vector<base::Error>> Store::Latest(const Checks& checks) const {
  // A load clears the leftovers of a crashed Save too, unless a Save is under way.
  if (auto lock = folderLock::TryTake(Dir)) clearLeftovers(Dir);
  std::vector<base::Error> failures;
  for (int64_t sequence : sequences()) {
    if (sequence <= checks.Loaded) break;
    auto package = Open(sequence, checks);
    if (package) return {std::move(*package), std::move(failures)};
    failures.push_back(base::Error::Wrap("definiciones guardadas " + std::to_string(sequence), package.error()));
  }
  return {std::nullopt, std::move(failures)};
}

}  // namespace definitions
