#include "supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
  STOP_POLL_COUNT = 20,          /* checks between SIGTERM and SIGKILL */
  STOP_POLL_NANOSECONDS = 50000000,
};

/* Runs in the forked child: only async-signal-safe calls until exec. */
static void exec_engine(const char *engine_path, const char *config_path, int dir_fd,
                        const sigset_t *inherited_mask) {
  /* A stop signal that arrived since the fork is still pending: with the
   * default action back, unblocking it ends this process as it should. */
  if (reset_child_signals() != 0 || sigprocmask(SIG_SETMASK, inherited_mask, NULL) != 0) {
    _exit(EX_OSERR);
  }
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0) _exit(EX_OSERR);
  if (null_fd != STDIN_FILENO) {
    if (dup2(null_fd, STDIN_FILENO) < 0) _exit(EX_OSERR);
    close(null_fd);
  }
  close(dir_fd);

  char *const argv[] = {(char *)engine_path, "--foreground", "--config-file", (char *)config_path,
                        NULL};
  execv(engine_path, argv);
  _exit(EXIT_EXEC_FAILED);
}

pid_t start_engine(const char *engine_path, const char *config_path, int dir_fd) {
  /* Blocked across the fork: a SIGTERM meant for the daemon must not reach
   * our own handler in the child before exec, where it would be lost. */
  sigset_t previous_mask;
  if (block_stop_signals(&previous_mask) != 0) return -1;

  pid_t pid = fork();
  if (pid == 0) exec_engine(engine_path, config_path, dir_fd, &previous_mask);
  sigprocmask(SIG_SETMASK, &previous_mask, NULL);
  return pid;
}

int reap_if_exited(pid_t pid, int *status) {
  for (;;) {
    pid_t reaped = waitpid(pid, status, WNOHANG);
    if (reaped == pid) return 1;
    if (reaped == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

/* Sleeps the whole interval even when a signal interrupts it, so that a
 * repeated stop signal does not shorten the daemon's grace period. */
static void sleep_poll_interval(void) {
  struct timespec left = {0, STOP_POLL_NANOSECONDS};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

static int send_signal(pid_t pid, int signal_number) {
  /* The daemon may have ended since the last check; it is collected below. */
  return kill(pid, signal_number) == 0 || errno == ESRCH ? 0 : -1;
}

int stop_engine(pid_t pid, int *status) {
  int reaped = reap_if_exited(pid, status);
  if (reaped != 0) return reaped;
  if (send_signal(pid, SIGTERM) != 0) return -1;

  for (int i = 0; i < STOP_POLL_COUNT; i++) {
    reaped = reap_if_exited(pid, status);
    if (reaped != 0) return reaped;
    sleep_poll_interval();
  }

  if (send_signal(pid, SIGKILL) != 0) return -1;
  for (;;) {
    pid_t collected = waitpid(pid, status, 0);
    if (collected == pid) return 1;
    if (collected < 0 && errno == EINTR) continue;
    return -1;
  }
}
