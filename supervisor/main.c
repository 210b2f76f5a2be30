/* sentrovane-engine-supervisor ENGINE CONFIG
 *
 * Runs the daemon ENGINE in the foreground with CONFIG, whose directory is a
 * private "sv-cd-XXXXXX" directory prepared by the parent. The daemon runs
 * until it ends, a stop signal arrives or anything happens on our standard
 * input; then the directory is emptied and removed. Nothing is printed: the
 * exit status (sysexits) is the only report. */
#include "supervisor.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { STDIN_POLL_MILLISECONDS = 50 };

/* The private directory as it was checked at start-up; every later access
 * goes through fd. */
struct private_dir {
  const char *path;
  int fd;
  struct stat stat;
};

static int check_usage(int argc, char **argv) {
  if (argc != 3 || argv[1][0] != '/' || argv[2][0] != '/') return EX_USAGE;
  if (strnlen(argv[2], CONFIG_PATH_MAX) >= CONFIG_PATH_MAX) return EX_USAGE;
  return 0;
}

static int has_single_identity(void) {
  return getuid() == geteuid() && getgid() == getegid();
}

/* Empties and removes the directory, then turns the daemon's outcome into our
 * exit status. The final removal by path happens only while the path still
 * names the directory that was checked. */
static int clean_up(struct private_dir *dir, int stopped_on_request, int engine_status,
                    int owner_record_failed) {
  unsigned long entry_count = 0;
  int tree_failed = remove_tree(dir->fd, dir->stat.st_dev, 0, &entry_count) != 0;

  struct stat now;
  int same_dir = lstat(dir->path, &now) == 0 && now.st_dev == dir->stat.st_dev &&
                 now.st_ino == dir->stat.st_ino;
  close(dir->fd);
  if (!same_dir || tree_failed) return EX_IOERR;
  if (rmdir(dir->path) != 0 || owner_record_failed) return EX_IOERR;

  if (stopped_on_request) return 0;
  if (WIFSIGNALED(engine_status)) return EX_SOFTWARE;
  return WEXITSTATUS(engine_status);
}

/* Whether the wait on standard input calls for a stop: any event, or an
 * error other than an interruption. */
static int stdin_asks_to_stop(void) {
  struct pollfd input = {.fd = STDIN_FILENO, .events = POLLIN};
  int ready = poll(&input, 1, STDIN_POLL_MILLISECONDS);
  if (ready < 0) return errno != EINTR;
  return ready > 0;
}

static int supervise(struct private_dir *dir, pid_t engine_pid, int owner_record_failed) {
  int status = 0;
  for (;;) {
    int reaped = reap_if_exited(engine_pid, &status);
    if (reaped == 1) return clean_up(dir, 0, status, owner_record_failed);
    if (reaped < 0) break;

    if (!stop_requested && !stdin_asks_to_stop()) continue;

    if (stop_engine(engine_pid, &status) != 1) break;
    return clean_up(dir, 1, status, owner_record_failed);
  }
  /* The daemon's state is unknown: leave the directory as it is. */
  close(dir->fd);
  return EX_SOFTWARE;
}

int main(int argc, char **argv) {
  int usage = check_usage(argc, argv);
  if (usage != 0) return usage;
  if (!has_single_identity()) return EX_NOPERM;

  const char *engine_path = argv[1];
  const char *config_path = argv[2];
  char dir_path[CONFIG_PATH_MAX];
  if (split_config_path(config_path, dir_path) != 0) return EX_USAGE;

  struct private_dir dir = {.path = dir_path};
  dir.fd = open_private_dir(dir_path, &dir.stat);
  if (dir.fd < 0) return EX_NOPERM;

  if (install_signal_handlers() != 0) {
    close(dir.fd);
    return EX_SOFTWARE;
  }

  pid_t engine_pid = start_engine(engine_path, config_path, dir.fd);
  if (engine_pid < 0) {
    close(dir.fd);
    return EX_OSERR;
  }

  /* A daemon without its owner record must not keep running. */
  int owner_record_failed = write_owner_record(dir.fd, engine_pid) != 0;
  if (owner_record_failed) stop_requested = 1;
  return supervise(&dir, engine_pid, owner_record_failed);
}
