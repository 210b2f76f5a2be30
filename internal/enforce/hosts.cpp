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
#include "internal/base/gofmt.h"
#include "internal/enforce/patterns.h"

namespace enforce {
namespace {

constexpr std::string_view kBeginMarker = "# BEGIN Sentrovane managed block";
constexpr std::string_view kEndMarker = "# END Sentrovane managed block";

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
    name = (dir / (".vantor-" + std::to_string(random() % 10000000000ULL))).string();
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
  const size_t begin = current.find(kBeginMarker);
  const size_t end = current.find(kEndMarker);
  const bool has_begin = begin != std::string_view::npos;
  const bool has_end = end != std::string_view::npos;
  if (has_begin != has_end || (has_begin && end < begin)) {
    return base::Fail("bloque administrado corrupto en hosts: no se modifica");
  }
  std::string text(current);
  if (has_begin) {
    size_t cut_end = end + kEndMarker.size();
    if (cut_end < text.size() && text[cut_end] == '\n') ++cut_end;
    text.erase(begin, cut_end - begin);
  }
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
