/* A stand-in for clamd in the supervisor's tests.
 *
 * It records what it was started with into the file named by
 * FAKE_ENGINE_REPORT (written whole, then renamed into place), then behaves as
 * FAKE_ENGINE_MODE says:
 *   run (default)  wait for signals; on SIGTERM note it in REPORT.term and exit 0
 *   ignore-term    ignore SIGTERM and wait until killed
 *   exit:N         exit with status N
 *   signal:N       die by signal N */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

static char term_note_path[4096];

static void on_term(int signal_number) {
  (void)signal_number;
  int fd = open(term_note_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    (void)!write(fd, "SIGTERM\n", 8);
    close(fd);
  }
  _exit(0);
}

static int is_null_device(int fd) {
  struct stat opened, null_device;
  return fstat(fd, &opened) == 0 && stat("/dev/null", &null_device) == 0 &&
         S_ISCHR(opened.st_mode) && opened.st_rdev == null_device.st_rdev;
}

static int signals_are_default(void) {
  static const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
  for (size_t i = 0; i < sizeof signals / sizeof signals[0]; i++) {
    struct sigaction action;
    if (sigaction(signals[i], NULL, &action) != 0 || action.sa_handler != SIG_DFL) return 0;
  }
  return 1;
}

/* Whether any descriptor above the standard ones refers to the directory of
 * the configuration file (the supervisor's private directory). */
static int has_descriptor_of_dir_of(const char *config_path) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", config_path);
  char *slash = strrchr(dir, '/');
  if (slash == NULL) return 0;
  *slash = '\0';
  struct stat wanted;
  if (stat(dir, &wanted) != 0) return 0;
  for (int fd = 3; fd < 1024; fd++) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino) return 1;
  }
  return 0;
}

static void write_report(const char *path, int argc, char **argv, int signals_default) {
  char temporary[4200];
  snprintf(temporary, sizeof temporary, "%s.tmp", path);
  FILE *report = fopen(temporary, "w");
  if (report == NULL) exit(90);
  fprintf(report, "pid=%ld\nppid=%ld\nargc=%d\n", (long)getpid(), (long)getppid(), argc);
  for (int i = 0; i < argc; i++) fprintf(report, "arg%d=%s\n", i, argv[i]);
  fprintf(report, "stdin_null=%d\n", is_null_device(STDIN_FILENO));
  fprintf(report, "signals_default=%d\n", signals_default);
  fprintf(report, "dir_fd_inherited=%d\n", argc == 4 && has_descriptor_of_dir_of(argv[3]));
  if (fclose(report) != 0 || rename(temporary, path) != 0) exit(91);
}

int main(int argc, char **argv) {
  int signals_default = signals_are_default(); /* as inherited, before our own changes */
  /* Never outlive a supervisor that a failing test killed. */
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char *report = getenv("FAKE_ENGINE_REPORT");
  const char *mode = getenv("FAKE_ENGINE_MODE");
  if (mode == NULL) mode = "run";

  if (strcmp(mode, "run") == 0 && report != NULL) {
    snprintf(term_note_path, sizeof term_note_path, "%s.term", report);
    signal(SIGTERM, on_term);
  }
  if (strcmp(mode, "ignore-term") == 0) signal(SIGTERM, SIG_IGN);
  if (report != NULL) write_report(report, argc, argv, signals_default);

  if (strncmp(mode, "exit:", 5) == 0) return atoi(mode + 5);
  if (strncmp(mode, "signal:", 7) == 0) {
    int signal_number = atoi(mode + 7);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    return 92;
  }
  for (;;) pause();
}
