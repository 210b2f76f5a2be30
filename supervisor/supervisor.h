/* sentrovane-engine-supervisor: runs clamd in a private directory prepared by
 * its parent and removes that directory afterwards. Written in C against the C
 * library alone, so that it has no run-time dependency besides the system's. */
#ifndef SUPERVISOR_SUPERVISOR_H
#define SUPERVISOR_SUPERVISOR_H

#include <signal.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sysexits.h>

/* The daemon's own status when its executable could not be executed. */
#define EXIT_EXEC_FAILED 127

/* Longest configuration path accepted, terminator included. */
#define CONFIG_PATH_MAX 1024

/* Removal limits: levels below the private directory and entries in all. */
#define REMOVE_MAX_DEPTH 64
#define REMOVE_MAX_ENTRIES 10000UL

/* Set by a stop signal or by a failed owner record. */
extern volatile sig_atomic_t stop_requested;

/* Whether name is "sv-cd-" followed by exactly six ASCII letters or digits. */
int is_private_dir_name(const char *name);

/* Splits a configuration path into its directory path (written into dir, which
 * holds CONFIG_PATH_MAX bytes) after checking the file and directory names.
 * Returns 0, or EX_USAGE when a name is not of the expected form. */
int split_config_path(const char *config_path, char *dir);

/* Opens the private directory without following a link and checks it and its
 * clamd.conf. Returns the descriptor (its stat in dir_stat), or -1. */
int open_private_dir(const char *dir_path, struct stat *dir_stat);

/* The handler of SIGTERM, SIGINT and SIGHUP: it only sets stop_requested. */
void on_stop_signal(int signal_number);

/* Installs on_stop_signal, ignores SIGPIPE and restores SIGCHLD: 0 or -1. */
int install_signal_handlers(void);

/* In the daemon's process: the default action for the signals we changed. */
int reset_child_signals(void);

/* Blocks the stop signals, storing the mask in force before: 0 or -1. */
int block_stop_signals(sigset_t *previous_mask);

/* Forks and executes the daemon; the child never returns. Returns the
 * daemon's process id, or -1 when the process could not be created. */
pid_t start_engine(const char *engine_path, const char *config_path, int dir_fd);

/* Collects the daemon without blocking: 1 when it ended (status stored),
 * 0 while it runs, -1 on a wait error. */
int reap_if_exited(pid_t pid, int *status);

/* SIGTERM, then SIGKILL after about a second: 1 once collected, -1 on failure. */
int stop_engine(pid_t pid, int *status);

/* Creates owner.json with both process ids in the directory: 0 or -1. */
int write_owner_record(int dir_fd, pid_t engine_pid);

/* Removes everything inside the directory, leaving alone entries of another
 * user or device: 0 when all is gone, -1 otherwise. */
int remove_tree(int dir_fd, dev_t device, int depth, unsigned long *entry_count);

#endif
