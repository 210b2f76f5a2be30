#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/engine/pipeline.h"

namespace engine {
namespace {

// An open file shared by AnalyzeFile and its worker. The descriptor is closed
// only when the last of them lets go, so a late worker can never read a
// descriptor number that was closed and handed to another file; close()
// makes its further reads fail.
class fileSource : public ByteSource {
 public:
  explicit fileSource(base::UniqueFd fd) : fd_(std::move(fd)) {}

  readResult ReadAt(std::span<char> buffer, int64_t offset) const override {
    size_t count = 0;
    while (count < buffer.size()) {
      if (closed_.load()) return {count, readStatus::failed};
      ssize_t n = ::pread(fd_.get(), buffer.data() + count, buffer.size() - count, offset + static_cast<off_t>(count));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {count, readStatus::failed};
      if (n == 0) return {count, readStatus::endOfData};
      count += static_cast<size_t>(n);
    }
    return {count, readStatus::ok};
  }

  bool stat(struct stat& info) const { return !closed_.load() && ::fstat(fd_.get(), &info) == 0; }
  void close() { closed_.store(true); }

 private:
  base::UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

// Closes the source when AnalyzeFile returns, whatever the outcome.
struct closeOnReturn {
  std::shared_ptr<fileSource> source;
  ~closeOnReturn() { source->close(); }
};

std::string accessNote(int error) {
  if (error == ENOENT) return std::string(notes::kNotExist);
  if (error == EACCES || error == EPERM) return std::string(notes::kNoPermission);
  return std::string(notes::kUnreadable);
}

std::string regularNote(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return std::string(notes::kSymlink);
  return std::string(notes::kNotRegular);
}

struct opened {
  std::shared_ptr<fileSource> file;
  int64_t size = 0;
  std::string note;  // set when file is empty
};

opened openRegular(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return {nullptr, 0, accessNote(errno)};
  if (!S_ISREG(before.st_mode)) return {nullptr, 0, regularNote(before)};
  // A placeholder whose data lives only in the cloud: opening it would download it.
  if (before.st_size > 0 && before.st_blocks == 0) return {nullptr, 0, std::string(notes::kCloudOnly)};
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return {nullptr, 0, errno == ELOOP ? std::string(notes::kSymlink) : accessNote(errno)};
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino)
    return {nullptr, 0, std::string(notes::kChangedBeforeRead)};
  return {std::make_shared<fileSource>(std::move(fd)), static_cast<int64_t>(after.st_size), ""};
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Result Engine::AnalyzeFile(const std::string& path, Limits limits) const {
  opened o = openRegular(path);
  if (!o.file) return failureResult(std::move(o.note));
  closeOnReturn closer{o.file};
  struct stat reference {};
  if (!o.file->stat(reference)) return failureResult(std::string(notes::kReadFailed));
  recheckFn recheck = [file = o.file, reference]() -> std::optional<std::string> {
    struct stat now {};
    if (!file->stat(now) || now.st_size != reference.st_size || !sameTime(now.st_mtim, reference.st_mtim))
      return std::string(notes::kChangedDuringRead);
    return std::nullopt;
  };
  return analyzeBounded(*this, o.file, o.size, path, std::move(recheck), withDefaults(limits));
}

}  // namespace engine
