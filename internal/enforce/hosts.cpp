#include "internal/enforce/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <re2/re2.h>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/leftover_temporaries.h"
#include "internal/base/gofmt.h"
#include "internal/enforce/patterns.h"

namespace enforce {
namespace {

constexpr std::string_view kBeginMarker = "# BEGIN Sentrovane managed block";
constexpr std::string_view kEndMarker = "# END Sentrovane managed block";
constexpr std::string_view kTempPrefix = ".vantor-";

// A marker counts only as a whole line of its own, so that a comment quoting
// it never decides where the block is.
struct markerLine {
  size_t begin = std::string_view::npos;  // where the line starts; npos when there is none
  size_t end = 0;                         // past its line feed, when it has one
};

// The first line of text that is marker alone, with a line feed, a carriage
// return and a line feed, or the end of the text after it.
markerLine findMarkerLine(std::string_view text, std::string_view marker) {
  for (size_t at = 0; at < text.size();) {
    const size_t feed = text.find('\n', at);
    const size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
    std::string_view line = text.substr(at, next - at);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == marker) return {.begin = at, .end = next};
    at = next;
  }
  return {};
}

bool isTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() == kTempPrefix.size()) return false;
  return name.substr(kTempPrefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes the temporaries a write that died (a kill, a crash) left in dir:
// regular files of ours named ".vantor-" and digits.
void removeStaleTemps(const std::filesystem::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) base::RemoveLeftoverTemporaries(fd.get(), isTempName);
}

// Writes data over path in place, creating it with mode when missing, and
// flushes it to disk.
base::Status writeInPlace(const std::string& path, std::string_view data, mode_t mode) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return base::Fail(base::ErrnoError("abrir " + path, errno));
  if (auto written = base::WriteAll(fd.get(), data, "escribir " + path); !written) return written;
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("sincronizar " + path, errno));
  if (::close(fd.release()) != 0) return base::Fail(base::ErrnoError("cerrar " + path, errno));
  return {};
}

// Creates a new ".vantor-<digits>" file, mode 0600, in dir.
base::UniqueFd createSibling(const std::filesystem::path& dir, std::string& name) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = (dir / (std::string(kTempPrefix) + std::to_string(random() % 10000000000ULL))).string();
    base::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) return fd;
  }
  return base::UniqueFd();
}

base::Status syncDir(const std::filesystem::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("abrir la carpeta " + dir.string(), errno));
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("sincronizar la carpeta " + dir.string(), errno));
  return {};
}

}  // namespace

std::string HostsPath(std::string_view platform) {
  if (platform != "windows") return "/etc/hosts";
  const char* root = std::getenv("SystemRoot");
  return (std::filesystem::path(root ? root : "") / "System32" / "drivers" / "etc" / "hosts").string();
}

base::Result<std::string> RenderHosts(std::string_view current, const std::vector<std::string>& domains) {
  const markerLine begin = findMarkerLine(current, kBeginMarker);
  const markerLine end = findMarkerLine(current, kEndMarker);
  const bool has_begin = begin.begin != std::string_view::npos;
  const bool has_end = end.begin != std::string_view::npos;
  if (has_begin != has_end || (has_begin && end.begin < begin.begin)) {
    return base::Fail("bloque administrado corrupto en hosts: no se modifica");
  }
  std::string text(current);
  if (has_begin) text.erase(begin.begin, end.end - begin.begin);
  if (domains.empty()) return text;

  std::string block;
  if (!text.empty() && text.back() != '\n') block += '\n';
  block += kBeginMarker;
  block += '\n';
  for (const std::string& domain : domains) {
    if (!RE2::FullMatch(domain, hostsDomainPattern())) return base::Fail("dominio no válido: " + base::Quote(domain));
    block += "0.0.0.0 " + domain + "\n:: " + domain + "\n";
    if (!domain.starts_with("www.")) block += "0.0.0.0 www." + domain + "\n:: www." + domain + "\n";
  }
  block += kEndMarker;
  block += '\n';
  return text + block;
}

base::Status ApplyHosts(const std::string& path, const std::vector<std::string>& domains) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return base::Fail(base::ErrnoError("examinar " + path, errno));
  auto current = base::ReadFile(path);
  if (!current) return std::unexpected(current.error());
  auto rendered = RenderHosts(*current, domains);
  if (!rendered) return std::unexpected(rendered.error());
  if (*rendered == *current) return {};
  return replaceFile(path, *rendered, info.st_mode & 07777);
}

base::Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  removeStaleTemps(dir.empty() ? "." : dir);
  std::string temp;
  base::UniqueFd fd = createSibling(dir.empty() ? "." : dir, temp);
  if (!fd) return writeInPlace(path, data, mode);

  auto fail = [&](const base::Error& error) -> base::Status {
    ::unlink(temp.c_str());
    return base::Fail(error);
  };
  if (auto written = base::WriteAll(fd.get(), data, "escribir " + temp); !written) return fail(written.error());
  if (::fchmod(fd.get(), mode) != 0) return fail(base::ErrnoError("cambiar el modo de " + temp, errno));
  // On disk before the rename: a crash must leave the old file or the whole new one.
  if (::fsync(fd.get()) != 0) return fail(base::ErrnoError("sincronizar " + temp, errno));
  if (::close(fd.release()) != 0) return fail(base::ErrnoError("cerrar " + temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return writeInPlace(path, data, mode);
  }
  return syncDir(dir.empty() ? "." : dir);
}

}  // namespace enforce
