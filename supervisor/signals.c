#include "supervisor.h"

#include <stddef.h>

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

static int set_action(int signal_number, void (*handler)(int)) {
  struct sigaction action;
  action.sa_handler = handler;
  /* No SA_RESTART: a stop signal must interrupt the wait on standard input. */
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  return sigaction(signal_number, &action, NULL);
}

static const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
enum { STOP_SIGNAL_COUNT = sizeof stop_signals / sizeof stop_signals[0] };

int install_signal_handlers(void) {
  for (size_t i = 0; i < STOP_SIGNAL_COUNT; i++) {
    if (set_action(stop_signals[i], on_stop_signal) != 0) return -1;
  }
  if (set_action(SIGPIPE, SIG_IGN) != 0) return -1;
  /* A parent that ignores SIGCHLD would pass that on, and the kernel would
   * then reap the daemon itself, hiding its status from us. */
  return set_action(SIGCHLD, SIG_DFL);
}

int reset_child_signals(void) {
  static const int inherited[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
  for (size_t i = 0; i < sizeof inherited / sizeof inherited[0]; i++) {
    if (set_action(inherited[i], SIG_DFL) != 0) return -1;
  }
  return 0;
}

int block_stop_signals(sigset_t *previous_mask) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (size_t i = 0; i < STOP_SIGNAL_COUNT; i++) sigaddset(&blocked, stop_signals[i]);
  return sigprocmask(SIG_BLOCK, &blocked, previous_mask);
}
