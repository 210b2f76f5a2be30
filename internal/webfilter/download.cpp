/*
 * Fetches a list over HTTP and replaces the local copy once the whole body has passed its checks.
 * The body streams into a temporary file while its SHA-256 is computed; then status, size and
 * digest are checked, the file is renamed into place, and the sidecar with the validators is
 * written last. The next call sends those validators back, and an unchanged list is reported as
 * the error ErrNotModified. A failed check leaves the former list as it was.
 */
#include "internal/webfilter/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "fmt/core.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"

namespace webfilter {
namespace {

// Built on first use and shared by later calls that pass no client.
const base::http::Client& defaultClient() {
  static const base::http::Client client(base::http::ClientOptions{});
  return client;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

// A missing sidecar gives empty fields, which leads to a plain request without conditions.
downloadMeta readMeta(const std::filesystem::path& path) {
  downloadMeta meta;
  if (auto text = base::ReadFile(path.string() + ".meta")) (void)base::json::Unmarshal(*text, meta);
  return meta;
}

// The sidecar is rewritten in place; an existing file keeps its mode.
void writeMeta(const std::filesystem::path& path, const downloadMeta& meta) {
  const std::string text = base::json::Marshal(meta);
  base::UniqueFd fd(::open((path.string() + ".meta").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Failures here are ignored because the list itself is already in place.
  if (!fd) return;
  (void)base::WriteAll(fd.get(), text, "escribir la descripción de la lista");
}

// The temporary sibling that the body streams into: made on the first body
// byte, removed on every way out unless it was renamed into place.
class feedTemp {
 public:
  // The temporary file goes in the target's own folder, since rename cannot cross file systems.
  explicit feedTemp(const std::filesystem::path& target) : folder_(target.parent_path()) {
    if (folder_.empty()) folder_ = ".";
  }
  ~feedTemp() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  base::Status write(std::string_view chunk) {
    if (!fd_) {
      std::string pattern = (folder_ / ".vantor-feed-XXXXXX").string();
      int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
      if (fd < 0) return base::Fail(base::ErrnoError("crear el archivo temporal de la lista", errno));
      fd_.reset(fd);
      // mkostemp has replaced the X characters in pattern, so this is the real name that the
      // destructor must remove.
      name_ = pattern;
    }
    return base::WriteAll(fd_.get(), chunk, "escribir la lista");
  }

  // Flushes to disk, closes, and moves the file over target with mode 0644.
  base::Status commit(const std::filesystem::path& target) {
    if (auto st = write({}); !st) return st;  // an empty body still makes the file
    // Syncing before the rename keeps a crash from leaving the final name on a file whose data did
    // not reach the disk.
    if (::fsync(fd_.get()) != 0) return base::Fail(base::ErrnoError("sincronizar la lista", errno));
    // release gives up ownership first, so the descriptor is not closed a second time.
    if (::close(fd_.release()) != 0) return base::Fail(base::ErrnoError("cerrar la lista", errno));
    // mkostemp creates the file readable by its owner alone.
    if (::chmod(name_.c_str(), 0644) != 0) return base::Fail(base::ErrnoError("permisos de la lista", errno));
    if (::rename(name_.c_str(), target.c_str()) != 0) return base::Fail(base::ErrnoError("reemplazar la lista", errno));
    // Clearing the name tells the destructor that there is nothing left to remove.
    name_.clear();
    return {};
  }

 private:
  std::filesystem::path folder_;
  std::string name_;
  base::UniqueFd fd_;
};

std::optional<int64_t> declaredLength(const base::http::Response& response) {
  auto text = response.Get("content-length");
  if (!text) return std::nullopt;
  int64_t length = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
  // The whole value must be a number: "12abc" counts as no declared length.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return length;
}

}  // namespace

const base::Error& ErrNotModified() {
  static const base::Error e("lista sin cambios");
  return e;
}

base::Status Download(const base::Context& ctx, const base::http::Client* client, std::string_view url,
                      const std::filesystem::path& path, int64_t maxBytes, std::string_view expected) {
  if (client == nullptr) client = &defaultClient();
  if (maxBytes < 1) return base::Fail("maxBytes debe ser positivo");
  const std::string want = lower(base::TrimSpace(expected));
  downloadMeta meta;
  // The sidecar counts only while the list exists; otherwise a 304 would leave the caller without
  // a file.
  if (std::error_code ec; std::filesystem::exists(path, ec)) meta = readMeta(path);

  base::http::Request request{.url = std::string(url), .max_body = maxBytes};
  // When a digest is expected and the stored one differs, the conditions are left out, because a
  // 304 would keep a list already known to be the wrong one.
  if (want.empty() || meta.SHA256 == want) {
    if (!meta.ETag.empty()) request.headers.push_back({"If-None-Match", meta.ETag});
    if (!meta.LastModified.empty()) request.headers.push_back({"If-Modified-Since", meta.LastModified});
  }
  feedTemp temp(path);
  base::Hasher hash(base::HashKind::SHA256);
  // Hash and file receive the same chunks in the same order, so the digest describes what is on
  // disk.
  request.sink = [&](std::string_view chunk) {
    hash.Update(chunk);
    return temp.write(chunk);
  };
  auto response = client->Do(ctx, request);
  if (!response) return base::Fail(response.error());
  if (response->status == 304) return base::Fail(ErrNotModified());
  if (response->status != 200) return base::Fail(fmt::format("descarga de {}: HTTP {}", url, response->status));
  if (auto length = declaredLength(*response); length && *length > maxBytes) {
    return base::Fail(fmt::format("descarga de {}: {} bytes supera el máximo de {}", url, *length, maxBytes));
  }
  // Checked before the digest, so a body cut at the limit is reported as too large and not as a
  // mismatch.
  if (response->truncated) return base::Fail(fmt::format("descarga de {} supera el máximo de {} bytes", url, maxBytes));
  const std::string got = hash.HexDigest();
  if (!want.empty() && got != want) {
    return base::Fail(fmt::format("descarga de {}: sha256 {}, se esperaba {}", url, got, want));
  }
  if (auto st = temp.commit(path); !st) return st;
  // Written after the commit, so the validators do not describe a list that failed to get into
  // place. An absent header is stored as empty and is not sent next time.
  writeMeta(path, {.ETag = response->Get("etag").value_or(""),
                   .LastModified = response->Get("last-modified").value_or(""),
                   .SHA256 = got});
  return {};
}

}  // namespace webfilter
