/*
 * Writes one JSON line with both process numbers to owner.json, reached through the private
 * directory's descriptor rather than its path.
 */
#include "supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

/* Carries on after short or interrupted writes; a result of 0 is a failure, so the loop cannot
   spin. */
static int write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    data += written;
    length -= (size_t)written;
  }
  return 0;
}

int write_owner_record(int dir_fd, pid_t engine_pid) {
  /* Exclusive and no-follow: a file or link planted in advance makes this fail
   * rather than redirect the write. */
  int fd = openat(dir_fd, "owner.json", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;

  char line[128];
  int length = snprintf(line, sizeof line, "{\"version\":1,\"supervisorPid\":%ld,\"enginePid\":%ld}\n",
                        (long)getpid(), (long)engine_pid);
  /* snprintf returns the length it needed, so 128 or more means a cut line. */
  if (length < 0 || (size_t)length >= sizeof line || write_all(fd, line, (size_t)length) != 0) {
    close(fd);
    return -1;
  }
  return close(fd) == 0 ? 0 : -1;
}
