// The one way the program runs other programs: argv without a shell, each
// child in a process group of its own so that a time-out or cancellation ends
// everything it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"

namespace base {

// How a child ended, when it did not exit with status 0; reach it with
// Error::As<ExitError>().
struct ExitError : ErrorDetail {
  ExitError(int code, int signal) : code(code), signal(signal) {}
  int code;    // exit status, or -1 when a signal ended the child
  int signal;  // the signal that ended the child, or 0
};

// The cause of every "not found in PATH" error.
const Error& ExecNotFound();

// One change to the environment that the child inherits from this process:
// a value adds or overrides the variable, nullopt removes it.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct Command {
  // argv[0] without a slash is looked up in PATH.
  std::vector<std::string> argv;
  // Applied in order.
  std::vector<EnvChange> env;
};

// The absolute or relative path that runs name: name itself when it holds a
// slash, else the first executable regular file named so in a PATH folder.
// Relative PATH entries are skipped, so the current folder never supplies a
// program.
Result<std::string> LookPath(std::string_view name);

enum class Capture {
  kStdout,    // standard output; standard error is discarded
  kSeparate,  // both, apart
  kMerged,    // both in one text, in the order written
};

// A limit on each captured stream: a stream that would pass bytes ends the
// run, the child's whole group is killed and the run fails with error.
struct OutputCap {
  size_t bytes = 0;
  Error error;
};

struct RunOptions {
  // Standard input; /dev/null when absent.
  std::optional<std::string> input;
  Capture capture = Capture::kStdout;
  // Zero: only the context limits the run.
  std::chrono::nanoseconds timeout{0};
  // None: output is collected whatever its size.
  std::optional<OutputCap> output_cap;
};

struct RunOutput {
  std::string out;  // standard output, or both streams with Capture::kMerged
  std::string err;  // standard error with Capture::kSeparate
  // Success only for exit status 0. A child killed because the context ended
  // or the time-out passed gives an error that Is() the context's reason and
  // carries the ExitError.
  Status status;
};

// Runs the command to its end and collects its output. Output is read from
// both pipes as it comes, so a child never blocks on a full pipe.
RunOutput Run(const Context& context, const Command& command, const RunOptions& options = {});

// Where a started child's standard output or standard error goes.
struct ChildOutput {
  enum class Kind { kNull, kPipe, kFd, kSameAsOutput };
  static ChildOutput Null() { return {Kind::kNull, -1}; }
  // A pipe whose reading end the Process holds.
  static ChildOutput Pipe() { return {Kind::kPipe, -1}; }
  // A descriptor of the caller (a log file, this process's stderr); the child gets a copy.
  static ChildOutput Fd(int fd) { return {Kind::kFd, fd}; }
  // Only for standard error: wherever standard output goes.
  static ChildOutput SameAsOutput() { return {Kind::kSameAsOutput, -1}; }
  Kind kind;
  int fd;
};

struct StartOptions {
  // A pipe on standard input that the caller writes; /dev/null otherwise.
  bool input_pipe = false;
  ChildOutput output = ChildOutput::Null();
  ChildOutput error = ChildOutput::Null();
};

// A running child. Signal and Wait may be called from any task; input
// writes are serialised.
class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const Command& command, const StartOptions& options = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child that was never waited for is killed with its group and reaped.
  ~Process();

  pid_t pid() const { return pid_; }
  // Writes all bytes to the input pipe. A child that has closed its input
  // gives an error here, never a SIGPIPE.
  Status WriteInput(std::string_view bytes);
  // The child reads end of input.
  void CloseInput();
  // Reading ends of piped standard output and error; -1 when not piped.
  int output_fd() const { return output_.get(); }
  int error_fd() const { return error_.get(); }
  // Readable (for poll) once the child has ended.
  int exit_fd() const { return pidfd_.get(); }
  // Sends sig to the child's whole process group.
  Status Signal(int sig);
  // Blocks until the child ends and reaps it; later calls give the same answer.
  Status Wait();

 private:
  Process(pid_t pid, UniqueFd pidfd, UniqueFd input, UniqueFd output, UniqueFd error);
  // Run drives the pipes itself, without blocking.
  friend RunOutput Run(const Context& context, const Command& command, const RunOptions& options);

  const pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd output_;
  UniqueFd error_;
  std::mutex input_mu_;
  UniqueFd input_;
  // Guards the reaping: the group may be signalled only while the leader is
  // unreaped, since its id cannot be reused until then.
  std::mutex wait_mu_;
  std::optional<Status> exit_;
};

}  // namespace base
