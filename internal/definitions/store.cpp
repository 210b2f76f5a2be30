#include "internal/definitions/store.h"

#include <fcntl.h>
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
    fs::remove_all(path, ignored);
  }
};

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
    const fs::path folder = fs::path(Dir) / std::to_string(stored[i]);
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) failures.push_back(fsError("borrar", folder, ec));
  }
  if (failures.empty()) return {};
  return base::Fail(base::Error::Join(failures));
}

base::Status Store::Save(const Package& package) const {
  if (auto st = ensureDir(Dir); !st) return st;
  std::string temp = (fs::path(Dir) / ".nuevo-XXXXXX").string();
  if (::mkdtemp(temp.data()) == nullptr) {
    return base::Fail(base::ErrnoError("crear la carpeta temporal en " + Dir, errno));
  }
  removeOnExit cleanup{temp};

  const std::string envelope = base::json::Marshal(package.Envelope());
  if (auto st = writeSynced(temp + "/" + std::string(kEnvelopeName), envelope); !st) return st;
  for (const auto& [name, bytes] : package.Files()) {
    if (auto st = writeSynced(temp + "/" + name, bytes); !st) return st;
  }
  // The names inside must be on disk before the folder takes its place.
  if (auto st = syncDir(temp); !st) return st;

  const fs::path target = fs::path(Dir) / std::to_string(package.Manifest().Sequence);
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return base::Fail(fsError("borrar", target, ec));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return base::Fail(base::ErrnoError("renombrar " + temp + " a " + target.string(), errno));
  }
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
