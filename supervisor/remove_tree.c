#include "supervisor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static int is_dot_or_dot_dot(const char *name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

/* Empties and removes the subdirectory name, found by lookup as *found. The
 * directory opened must still be the one looked up, so that a directory
 * swapped in meanwhile is never emptied. */
static int remove_subdirectory(int dir_fd, const char *name, const struct stat *found, int depth,
                               unsigned long *entry_count) {
  int sub_fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub_fd < 0) return -1;
  struct stat opened;
  int emptied = fstat(sub_fd, &opened) == 0 && opened.st_dev == found->st_dev &&
                opened.st_ino == found->st_ino &&
                remove_tree(sub_fd, found->st_dev, depth + 1, entry_count) == 0;
  close(sub_fd);
  if (!emptied) return -1;
  return unlinkat(dir_fd, name, AT_REMOVEDIR);
}

int remove_tree(int dir_fd, dev_t device, int depth, unsigned long *entry_count) {
  if (depth > REMOVE_MAX_DEPTH) return -1;

  /* The stream takes a duplicate so that dir_fd stays ours to close. */
  int stream_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (stream_fd < 0) return -1;
  DIR *stream = fdopendir(stream_fd);
  if (stream == NULL) {
    close(stream_fd);
    return -1;
  }

  int failed = 0;
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(stream);
    if (entry == NULL) {
      if (errno != 0) failed = 1;
      break;
    }
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    if (++*entry_count > REMOVE_MAX_ENTRIES) {
      failed = 1;
      break;
    }

    struct stat found;
    if (fstatat(dir_fd, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        found.st_uid != geteuid() || found.st_dev != device) {
      failed = 1;
      continue;
    }
    int removed = S_ISDIR(found.st_mode)
                      ? remove_subdirectory(dir_fd, entry->d_name, &found, depth, entry_count)
                      : unlinkat(dir_fd, entry->d_name, 0);
    if (removed != 0) failed = 1;
  }

  closedir(stream);
  return failed ? -1 : 0;
}
