// Files that survive a crash, private folders, and safe opening of paths that
// someone else may control.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// Owns one file descriptor and closes it when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held and takes fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte of bytes to fd, retrying interrupted and short writes.
// A failure is ErrnoError(what, errno); a write that makes no progress counts
// as EIO instead of looping.
Status WriteAll(int fd, std::string_view bytes, std::string_view what);

// Replaces path with bytes so that a crash leaves either the old or the new
// content: a temporary sibling is written with mode, synced and renamed over
// path, then the folder is synced.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The same replacement for name inside the open folder, every step relative
// to it: the temporary sibling is created there with O_EXCL and O_NOFOLLOW
// and renamed over name with renameat, so whatever stands at name (a link
// included) is replaced, never written through, and a folder renamed or
// swapped for a link meanwhile changes nothing. shown names the file in
// errors. The folder descriptor stays the caller's.
Status WriteFileAtomicAt(int folder, const std::string& name, std::string_view bytes, mode_t mode,
                         const std::string& shown);

// Creates the folder and its missing parents with mode 0700 and forces the
// folder itself to 0700 even when it existed. A symbolic link in the last
// place is refused rather than followed.
Status EnsurePrivateDir(const std::filesystem::path& path);

// Opens a path that an untrusted user may control for reading: a symbolic
// link in the last place is refused, a FIFO cannot block the open, and only
// a regular file is returned.
Result<UniqueFd> OpenNoFollow(const std::filesystem::path& path);

// OpenNoFollow for name inside the open folder (AT_FDCWD: the working
// folder), reached relative to it.
Result<UniqueFd> OpenNoFollowAt(int folder, const std::string& name);

// "la ruta pasa por un enlace simbólico que un usuario pudo poner": a
// folder on the way to a path is a link that OpenParentNoFollow will not
// follow.
const Error& ErrLinkInPath();

// The folder that holds a path's last element, and that element's name.
struct ParentFolder {
  UniqueFd folder;   // opened for reading, a folder
  std::string name;  // the last element as written: no "/", never empty
};

// Opens the folder of path's last element one element at a time, from "/"
// (or the working folder for a relative path), never following a symbolic
// link a user could have planted or swapped in: a folder along the path
// that is such a link fails with ErrLinkInPath(), one that is not a folder
// with ENOTDIR. Only links that root owns inside a folder of root's that
// nobody else may write (/tmp and /var on macOS) are followed, at most 40.
// Working relative to the returned folder keeps every later step in the
// folder checked here, whatever is renamed along the path meanwhile. Every
// folder on the way must be readable by the caller. A path that is empty or
// ends in "/" names no file and is refused (ENOENT, EISDIR), as is one
// holding a NUL byte, which the system would cut short (EINVAL). The last element
// itself is neither opened nor followed.
Result<ParentFolder> OpenParentNoFollow(const std::filesystem::path& path);

// The whole content of a file.
Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace base
