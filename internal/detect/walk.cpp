#include "internal/detect/walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/base/folder_names.h"
#include "internal/base/paths.h"

namespace detect {
namespace {

enum class step { next, enter, stop };

// One folder being walked: its path and the names still to visit.
struct frame {
  std::string dir;
  std::vector<std::string> names;
  size_t next = 0;
};

class walker {
 public:
  walker(const match::Set& exclusions, int64_t maxFiles, walkCounts& counts, const fileVisitor& visit,
         std::stop_token stop)
      : exclusions_(exclusions), maxFiles_(maxFiles), counts_(counts), visit_(visit), stop_(std::move(stop)) {}

  // Visits root and everything below it; false once the file limit or a stop ended the scan.
  bool walkRoot(const std::string& root) {
    std::vector<frame> stack;
    step first = visitEntry(root);
    if (first == step::stop) return false;
    if (first == step::enter) stack.push_back(frame{root, listFolder(root)});
    while (!stack.empty()) {
      frame& top = stack.back();
      if (top.next == top.names.size()) {
        stack.pop_back();
        continue;
      }
      std::string path = base::CleanPath(top.dir + "/" + top.names[top.next++]);
      step s = visitEntry(path);
      if (s == step::stop) return false;
      if (s == step::enter) {
        std::vector<std::string> names = listFolder(path);
        stack.push_back(frame{std::move(path), std::move(names)});
      }
    }
    return true;
  }

 private:
  step visitEntry(const std::string& path) {
    if (stop_.stop_requested()) return step::stop;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      ++counts_.unread;
      return step::next;
    }
    if (counts_.scanned >= maxFiles_) return step::stop;
    if (exclusions_.Match(path)) {
      ++counts_.excluded;
      return step::next;
    }
    if (S_ISDIR(info.st_mode)) return step::enter;
    if (!S_ISREG(info.st_mode)) return step::next;
    if (info.st_size > kMaxHashedBytes) {
      ++counts_.unread;
      return step::next;
    }
    if (visit_(path) == fileOutcome::hashed) {
      ++counts_.scanned;
    } else {
      ++counts_.unread;
    }
    return step::next;
  }

  // The folder's entry names in byte order. A failure counts once as unread;
  // the names read before it are kept.
  std::vector<std::string> listFolder(const std::string& path) {
    // No-follow: a folder swapped for a link since the lstat is not entered.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      ++counts_.unread;
      return {};
    }
    base::FolderNames listed = base::ListFolderNames(fd.get());
    if (!listed.status) ++counts_.unread;
    return std::move(listed.names);
  }

  const match::Set& exclusions_;
  const int64_t maxFiles_;
  walkCounts& counts_;
  const fileVisitor& visit_;
  const std::stop_token stop_;
};

}  // namespace

void walkRoots(const std::vector<std::string>& roots, const match::Set& exclusions, int64_t maxFiles,
               walkCounts& counts, const fileVisitor& visit, std::stop_token stop) {
  walker w(exclusions, maxFiles, counts, visit, std::move(stop));
  bool stopped = false;
  for (const std::string& root : roots) {
    if (stopped) {
      struct stat info {};
      if (::lstat(root.c_str(), &info) != 0) ++counts.unread;
      continue;
    }
    stopped = !w.walkRoot(root);
  }
}

}  // namespace detect
