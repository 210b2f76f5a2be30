// Writing the cache: a complete file under a temporary name in the target's
// folder, synced and renamed over the target, so that readers (and mappings
// of the old file) only ever see a whole file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/clamav/cache.h"
#include "internal/clamav/cache_layout.h"

namespace clamav {

namespace {

// Each blob starts on a multiple of this, both in the offsets listed in the head and in the bytes
// written; the two must agree.
constexpr uint64_t kAlign = 64;
// Holds only while the head ends in the 64 bytes before it: 552 bytes pad to 576, but a head past
// 576 would push the first blob beyond its listed offset.
constexpr uint64_t kFirstBlob = 576;  // 24 + 16 * 33 rounded up to 64

// Multiples of 64 stay as they are: 576 gives 576, 577 gives 640.
uint64_t alignUp(uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Creates the folder and its missing ancestors with mode 0700; existing ones keep their mode.
base::Status makeFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(base::ErrnoError("mkdir " + partial.string(), errno));
  }
  return {};
}

// Buffered writes to a descriptor; the first failure sticks.
class fileWriter {
 public:
  explicit fileWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) { buffer_.reserve(kFlushAt); }

  void put(std::string_view bytes) {
    written_ += bytes.size();
    // Large input skips the buffer, so what is already buffered must go out first to keep the
    // bytes in order.
    if (bytes.size() >= kFlushAt) {
      flush();
      writeAll(bytes);
      return;
    }
    buffer_.append(bytes);
    if (buffer_.size() >= kFlushAt) flush();
  }
  void zeros(uint64_t n) { put(std::string(n, '\0')); }
  uint64_t written() const { return written_; }

  // Must be called last: no destructor flushes, so up to 1 MiB would stay in the buffer and a
  // failed write would go unseen.
  base::Status finish() {
    flush();
    return status_;
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;

  void flush() {
    writeAll(buffer_);
    buffer_.clear();
  }
  void writeAll(std::string_view bytes) {
    if (status_) status_ = base::WriteAll(fd_, bytes, "write " + name_);
  }

  int fd_;
  std::string name_;
  std::string buffer_;
  uint64_t written_ = 0;
  base::Status status_;
};

// Appends the value in the machine's own byte order.
void putU64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

// A table's elements, with the padding of records written as zero.
template <class T>
void putTable(fileWriter& out, const table<T>& t) {
  // Padding bytes have no defined value; zeroing them in a copy makes equal records give equal
  // bytes and leaves the table untouched.
  auto pads = paddingOf<T>();
  if (pads.empty()) {
    out.put(t.bytes());
    return;
  }
  std::string chunk;
  chunk.reserve(sizeof(T) * 4096);
  for (const T& record : t) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &record, sizeof(T));
    for (const padding& p : pads) std::memset(bytes + p.at, 0, p.len);
    chunk.append(bytes, sizeof(T));
    if (chunk.size() >= sizeof(T) * 4096) {
      out.put(chunk);
      chunk.clear();
    }
  }
  out.put(chunk);
}

base::Status writeImage(const DB& db, std::string_view stats, fileWriter& out) {
  // Stats come first, then the tables in the order tables() visits them; the blobs below must
  // follow the same order.
  std::vector<uint64_t> lengths{stats.size()};
  tables(db, [&](const auto& t) { lengths.push_back(t.bytes().size()); });

  std::string head(kCacheMagic);
  putU64(head, kCacheStamp);
  putU64(head, kCacheTables);
  uint64_t offset = kFirstBlob;
  for (uint64_t length : lengths) {
    putU64(head, offset);
    putU64(head, length);
    // With stats of 100 bytes at 576, the next blob is listed at alignUp(676) = 704.
    offset = alignUp(offset + length);
  }
  out.put(head);

  // Pads from the count of bytes put so far, which lands on the listed offsets because both sides
  // round the same way.
  auto startBlob = [&] { out.zeros(alignUp(out.written()) - out.written()); };
  startBlob();
  out.put(stats);
  tables(db, [&](const auto& t) {
    startBlob();
    putTable(out, t);
  });
  return out.finish();
}

}  // namespace

base::Status DB::WriteCache(const std::string& path) const {
  std::string stats = base::json::Marshal(Stats);
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    if (auto made = makeFolders(folder); !made) return made;
  }
  // A rename cannot cross file systems, hence the target's own folder.
  std::string temporary = (folder.empty() ? std::filesystem::path(".") : folder) / ".clamav-cache-XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::Fail(base::ErrnoError("crear " + temporary, errno));

  fileWriter out(fd, temporary);
  base::Status result = writeImage(*this, stats, out);
  // Synced before the rename, or a crash could leave the target's name on incomplete data.
  if (result && ::fsync(fd) != 0) result = base::Fail(base::ErrnoError("sync " + temporary, errno));
  // Closes even after a failure, but keeps the earlier error.
  if (::close(fd) != 0 && result) result = base::Fail(base::ErrnoError("close " + temporary, errno));
  if (result && ::rename(temporary.c_str(), path.c_str()) != 0)
    result = base::Fail(base::ErrnoError("rename " + temporary, errno));
  if (!result) ::unlink(temporary.c_str());
  return result;
}

}  // namespace clamav
