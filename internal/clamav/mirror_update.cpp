// Keeping the official databases current from a mirror.
#include "internal/clamav/mirror_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "fmt/core.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/leftover_temporaries.h"
#include "internal/clamav/store.h"

namespace clamav {
namespace {

// The databases of the store, in the order they are fetched.
constexpr std::string_view kDatabases[] = {"main", "daily"};

// A request's limit when the store brings its own client.
constexpr auto kOwnClientTimeout = std::chrono::seconds(600);

// The reason phrase of a status code, as the status line usually gives it.
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "304 Not Modified", or the bare code when its phrase is not known.
std::string statusText(long code) {
  std::string_view phrase = reasonPhrase(code);
  return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

// A download being stored is named kDownloadPrefix and the six letters or
// digits that mkostemp puts in place of "XXXXXX".
constexpr std::string_view kDownloadPrefix = ".cvd-";
constexpr size_t kDownloadSuffixLength = 6;

bool isDownloadName(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix) || name.size() != kDownloadPrefix.size() + kDownloadSuffixLength) {
    return false;
  }
  return std::ranges::all_of(name.substr(kDownloadPrefix.size()), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Removes the downloads that rounds killed before they ended (a download
// lasts as long as its transfer) left in dir. Rounds run one at a time per
// folder, so none of them is in use.
void removeLeftoverDownloads(const std::string& dir) {
  base::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder) base::RemoveLeftoverTemporaries(folder.get(), isDownloadName);
}

// A download being stored, in the store's folder, mode 0600, removed when
// the object goes away unless kept.
class downloadFile {
 public:
  static base::Result<downloadFile> Create(const std::string& dir) {
    downloadFile made;
    made.path_ = dir + "/" + std::string(kDownloadPrefix) + std::string(kDownloadSuffixLength, 'X');
    made.fd_.reset(::mkostemp(made.path_.data(), O_CLOEXEC));
    if (!made.fd_) {
      const int failed = errno;
      made.path_.clear();
      return base::Fail(base::ErrnoError("crear el archivo temporal en " + dir, failed));
    }
    return made;
  }
  downloadFile(downloadFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, std::string())) {}
  downloadFile& operator=(downloadFile&&) = delete;
  ~downloadFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  base::Status Write(std::string_view chunk) { return base::WriteAll(fd_.get(), chunk, "escribir " + path_); }
  // Flushes the file to stable storage and renames it over target.
  base::Status Keep(const std::string& target) {
    if (::fsync(fd_.get()) != 0) return base::Fail(base::ErrnoError("sincronizar " + path_, errno));
    if (::close(fd_.release()) != 0) return base::Fail(base::ErrnoError("cerrar " + path_, errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return base::Fail(base::ErrnoError("renombrar " + path_ + " a " + target, errno));
    }
    path_.clear();
    const std::string folder = std::filesystem::path(target).parent_path().string();
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return base::Fail(base::ErrnoError("sincronizar la carpeta " + folder, errno));
    return {};
  }

 private:
  downloadFile() = default;
  base::UniqueFd fd_;
  std::string path_;
};

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

base::Result<Header> checkDownload(int fd, int64_t max, const signingKey& key) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::Fail(base::ErrnoError("examinar la descarga", errno));
  if (info.st_size > max) return base::Fail("descarga demasiado grande");
  return VerifyFile(fd, key);
}

std::string Store::metaPath(std::string_view name) const { return Dir + "/" + std::string(name) + ".cvd.json"; }

cvdMeta Store::readMeta(std::string_view name) const {
  cvdMeta meta;
  auto text = base::ReadFile(metaPath(name));
  if (!text || !base::json::Unmarshal(*text, meta)) return cvdMeta{};
  return meta;
}

std::map<std::string, int64_t> Store::Versions() const {
  std::map<std::string, int64_t> versions;
  for (std::string_view name : kDatabases) {
    if (int64_t version = readMeta(name).Version; version > 0) versions.emplace(name, version);
  }
  return versions;
}

std::map<std::string, int64_t> CompiledVersions(const DB& db) {
  std::map<std::string, int64_t> versions;
  for (const Header& header : db.Stats.Databases) {
    for (std::string_view name : kDatabases) {
      if (header.Name == std::string(name) + ".cvd") versions[std::string(name)] = header.Version;
    }
  }
  return versions;
}

Updated Store::Update(const base::Context& context, std::string_view mirror) const {
  if (auto made = base::EnsurePrivateDir(Dir); !made) return {.Status = made};
  removeLeftoverDownloads(Dir);
  std::unique_ptr<base::http::Client> own;
  if (Client == nullptr)
    own = std::make_unique<base::http::Client>(base::http::ClientOptions{.timeout = kOwnClientTimeout});
  const base::http::Client& client = Client != nullptr ? *Client : *own;

  const std::string root = trimTrailingSlashes(mirror);
  Updated result;
  std::vector<base::Error> failures;
  for (std::string_view name : kDatabases) {
    Updated one = updateOne(context, client, root + "/" + std::string(name) + ".cvd", name);
    result.Changed = result.Changed || one.Changed;
    if (!one.Status) failures.push_back(base::Error::Wrap(std::string(name) + ".cvd", one.Status.error()));
  }
  if (!failures.empty()) result.Status = base::Fail(base::Error::Join(failures));
  return result;
}

Updated Store::updateOne(const base::Context& context, const base::http::Client& client, const std::string& url,
                         std::string_view name) const {
  const cvdMeta meta = readMeta(name);
  const std::string file = Dir + "/" + std::string(name) + ".cvd";
  const bool present = exists(file);

  // The body goes to a temporary file in Dir as it arrives and is checked
  // there: a container near the limit never sits in memory.
  auto download = downloadFile::Create(Dir);
  if (!download) return {.Status = std::unexpected(download.error())};
  base::http::Request request{.url = url,
                              .max_body = MaxDownload + 1,
                              .sink = [&](std::string_view chunk) { return download->Write(chunk); }};
  if (!UserAgent.empty()) request.headers.push_back({"User-Agent", UserAgent});
  if (present && !meta.LastModified.empty()) request.headers.push_back({"If-Modified-Since", meta.LastModified});
  auto response = client.Do(context, request);
  if (!response) return {.Status = std::unexpected(response.error())};
  if (response->status == 304) return {};
  if (response->status != 200) return {.Status = base::Fail("el espejo respondió " + statusText(response->status))};

  // A body cut at the cap is one byte longer than allowed.
  auto header = checkDownload(download->fd(), MaxDownload);
  if (!header) return {.Status = std::unexpected(header.error())};
  if (header->Version < meta.Version) {
    return {.Status =
                base::Fail(fmt::format("versión {} más antigua que la instalada {}", header->Version, meta.Version))};
  }
  if (header->Version == meta.Version && present) return {};

  if (auto stored = download->Keep(file); !stored) return {.Status = stored};
  const cvdMeta written{.Version = header->Version,
                        .LastModified = response->Get("Last-Modified").value_or(""),
                        .CheckedAt = base::Time::Now()};
  return {.Changed = true, .Status = base::WriteFileAtomic(metaPath(name), base::json::Marshal(written), 0600)};
}

}  // namespace clamav
