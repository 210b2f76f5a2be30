/*
 * Decides whether a configuration path is acceptable: split_config_path judges the text alone,
 * then open_private_dir checks owner, mode and type on disk. The descriptor it returns is what the
 * later emptying works through.
 */
#include "supervisor.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static const char private_prefix[] = "sv-cd-";
static const char config_name[] = "clamd.conf";

enum { PRIVATE_SUFFIX_LENGTH = 6 };

/* ASCII only: the name rule must not depend on the locale. */
static int is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int is_private_dir_name(const char *name) {
  size_t prefix_length = sizeof private_prefix - 1;
  if (strlen(name) != prefix_length + PRIVATE_SUFFIX_LENGTH) return 0;
  if (strncmp(name, private_prefix, prefix_length) != 0) return 0;
  for (size_t i = prefix_length; name[i] != '\0'; i++) {
    if (!is_ascii_alnum(name[i])) return 0;
  }
  return 1;
}

/* The buffer dir must hold CONFIG_PATH_MAX bytes. "/tmp/sv-cd-abc123/clamd.conf" leaves
   "/tmp/sv-cd-abc123" in it; on failure its content is not to be used. */
int split_config_path(const char *config_path, char *dir) {
  size_t length = strnlen(config_path, CONFIG_PATH_MAX);
  if (length >= CONFIG_PATH_MAX) return EX_USAGE; /* guards the copy below */
  memcpy(dir, config_path, length + 1);

  char *file_slash = strrchr(dir, '/');
  if (file_slash == NULL || strcmp(file_slash + 1, config_name) != 0) return EX_USAGE;
  *file_slash = '\0';

  char *dir_slash = strrchr(dir, '/');
  if (dir_slash == NULL || !is_private_dir_name(dir_slash + 1)) return EX_USAGE;
  return 0;
}

/* The mask drops the set-id and sticky bits, so 01700 passes as 0700. */
static int is_owned_with_mode(const struct stat *st, mode_t mode) {
  return st->st_uid == geteuid() && (st->st_mode & 0777) == mode;
}

int open_private_dir(const char *dir_path, struct stat *dir_stat) {
  int dir_fd = open(dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return -1;

  /* Checked through the open descriptor, so the directory judged is the one used later. A link
     count of 1 means the file has no second name elsewhere. */
  struct stat config;
  int ok = fstat(dir_fd, dir_stat) == 0 && is_owned_with_mode(dir_stat, 0700) &&
           fstatat(dir_fd, config_name, &config, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(config.st_mode) && config.st_nlink == 1 && is_owned_with_mode(&config, 0600);
  if (!ok) {
    close(dir_fd);
    return -1;
  }
  return dir_fd;
}
