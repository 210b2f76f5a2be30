/*
 * Starts child programs with posix_spawn and follows them through a pidfd. Process::Start resolves
 * the program, builds its environment and pipes, and gives the parent's pipe ends to a Process.
 * Run builds on that: one poll loop feeds input, collects output and watches for the child's exit
 * and for cancellation. Signal, Wait and the destructor share exit_ under wait_mu_; once it is set
 * the child has been reaped and its group id must not be signalled again.
 */
#include "internal/base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stop_token>

#include "internal/base/errno_error.h"

namespace base {
namespace {

constexpr size_t kChunk = 64 * 1024;

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Folders can carry the execute bit too, hence the regular file test. AT_EACCESS checks the
// effective user and group, where plain access() would use the real ones.
bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with the changes applied; a changed variable
// moves to the end, where later changes win.
Result<std::vector<std::string>> ChildEnvironment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const EnvChange& change : changes) {
    // An "=" in the name would move the border between name and value, and a null byte would cut
    // the entry short.
    if (change.name.empty() || change.name.find('=') != std::string::npos || HasNul(change.name) ||
        (change.value && HasNul(*change.value))) {
      return Fail("variable de entorno no válida: \"" + change.name + "\"");
    }
    // Removes duplicates as well. With A=1, B=2 inherited, setting A to 3 leaves B=2, A=3.
    std::erase_if(env, [&](const std::string& entry) { return EnvName(entry) == change.name; });
    if (change.value) env.push_back(change.name + "=" + *change.value);
  }
  return env;
}

// The pointers refer into texts, which must stay alive and unchanged until the spawn is done. The
// final null marks the end of the array.
std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A copy of fd numbered above standard error, so that setting up the child's
// 0, 1 and 2 never overwrites a descriptor still to be copied.
Result<UniqueFd> DupAboveStdio(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return Fail(ErrnoError("duplicar un descriptor", errno));
  return copy;
}

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// The first pair of descriptors closes on return and only the copies above 2 remain. All are
// close-on-exec, so other programs started meanwhile do not hold a pipe open.
Result<PipeEnds> MakePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(ErrnoError("crear una tubería", errno));
  UniqueFd read(ends[0]);
  UniqueFd write(ends[1]);
  auto high_read = DupAboveStdio(read.get());
  if (!high_read) return Fail(high_read.error());
  auto high_write = DupAboveStdio(write.get());
  if (!high_write) return Fail(high_write.error());
  return PipeEnds{std::move(*high_read), std::move(*high_write)};
}

std::string SignalName(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return std::to_string(sig);
}

// Wait asks only for ended children, so anything but CLD_EXITED is a death by signal and si_status
// is then the signal number.
Status ExitStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return {};
    return Fail(Error("estado de salida " + std::to_string(info.si_status),
                      std::make_shared<const ExitError>(info.si_status, 0)));
  }
  return Fail(Error("terminado por la señal " + SignalName(info.si_status),
                    std::make_shared<const ExitError>(-1, info.si_status)));
}

// write() that reports a reader that went away as EPIPE instead of raising
// SIGPIPE, whose default action would end this whole program.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending did not come from this write and must be left for its
  // owner.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written = ::write(fd, data, size);
  // The clean-up calls below can change errno, and callers read the write's own value.
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    // The signal is directed at this thread and blocked: take it off.
    timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

// Sets up one of the child's standard descriptors.
void AddOutputAction(posix_spawn_file_actions_t& actions, const ChildOutput& output, int target,
                     const UniqueFd& pipe_write, const UniqueFd& caller_copy) {
  // dup2 leaves the target without close-on-exec, so 1 and 2 survive the exec while the source
  // descriptors close.
  switch (output.kind) {
    case ChildOutput::Kind::kNull:
      ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
      break;
    case ChildOutput::Kind::kPipe:
      ::posix_spawn_file_actions_adddup2(&actions, pipe_write.get(), target);
      break;
    case ChildOutput::Kind::kFd:
      ::posix_spawn_file_actions_adddup2(&actions, caller_copy.get(), target);
      break;
    case ChildOutput::Kind::kSameAsOutput:
      // Actions run in order: standard output is already in place.
      ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, target);
      break;
  }
}

// The descriptors one output needs on the parent's side.
struct OutputEnds {
  PipeEnds pipe;       // kPipe
  UniqueFd caller;     // kFd
};

// The other two kinds need no descriptor here and get empty ends.
Result<OutputEnds> PrepareOutput(const ChildOutput& output) {
  OutputEnds ends;
  if (output.kind == ChildOutput::Kind::kPipe) {
    auto pipe = MakePipe();
    if (!pipe) return Fail(pipe.error());
    ends.pipe = std::move(*pipe);
  } else if (output.kind == ChildOutput::Kind::kFd) {
    auto copy = DupAboveStdio(output.fd);
    if (!copy) return Fail(copy.error());
    ends.caller = std::move(*copy);
  }
  return ends;
}

// Reads what fd holds now into sink, and closes fd at its end. Stops early
// once sink holds more than limit bytes.
void DrainInto(UniqueFd& fd, std::string& sink, size_t limit = SIZE_MAX) {
  char buffer[kChunk];
  // The size is tested before each read, so sink can pass limit by at most one chunk. That excess
  // is how Run notices an overflow.
  while (sink.size() <= limit) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read for now: fd stays open for the next poll. This relies on the descriptor
    // being non-blocking.
    if (n < 0 && errno == EAGAIN) return;
    // Reached at end of file, and any other read error is treated as the end too.
    fd.reset();
    return;
  }
}

// The flag belongs to one end of the pipe, so the child's end keeps blocking as programs expect.
void SetNonBlocking(const UniqueFd& fd) {
  if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

}  // namespace

// Errors compare by identity, so every caller must get this one object for Is() to recognise it.
const Error& ExecNotFound() {
  static const Error error("no se encontró el ejecutable en $PATH");
  return error;
}

Result<std::string> LookPath(std::string_view name) {
  auto not_found = [&] { return Fail(Error::Wrap("ejecutar \"" + std::string(name) + "\"", ExecNotFound())); };
  // A name with a slash is returned unchecked; if it cannot be run, the spawn reports it.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (name.empty() || HasNul(name)) return not_found();
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    std::string_view folder = folders.substr(0, folders.find(':'));
    // Drops the folder and its colon. For "/bin:/usr/bin" that is 5 bytes, then 8, where min
    // allows for the missing last colon.
    folders.remove_prefix(std::min(folders.size(), folder.size() + 1));
    // An empty entry traditionally means the current folder, so it is skipped like a relative one.
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate(folder);
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return not_found();
}

Process::Process(pid_t pid, UniqueFd pidfd, UniqueFd input, UniqueFd output, UniqueFd error)
    : pid_(pid), pidfd_(std::move(pidfd)), output_(std::move(output)), error_(std::move(error)),
      input_(std::move(input)) {}

Result<std::unique_ptr<Process>> Process::Start(const Command& command, const StartOptions& options) {
  if (command.argv.empty()) return Fail("la orden no tiene programa");
  std::vector<std::string> argv = command.argv;
  for (const std::string& arg : argv) {
    if (HasNul(arg)) return Fail("argumento no válido con un byte nulo: \"" + argv[0] + "\"");
  }
  // The search uses this process's PATH, even when command.env changes it for the child. argv[0]
  // is passed on as written.
  auto path = LookPath(argv[0]);
  if (!path) return Fail(path.error());
  auto env = ChildEnvironment(command.env);
  if (!env) return Fail(env.error());
  if (options.output.kind == ChildOutput::Kind::kSameAsOutput) return Fail("la salida estándar no puede ir a sí misma");

  // The child's ends stay in locals and close when Start returns. If the parent kept a write end
  // open, it would never see the end of the output.
  PipeEnds input;
  if (options.input_pipe) {
    auto pipe = MakePipe();
    if (!pipe) return Fail(pipe.error());
    input = std::move(*pipe);
  }
  auto output = PrepareOutput(options.output);
  if (!output) return Fail(output.error());
  auto error = PrepareOutput(options.error);
  if (!error) return Fail(error.error());

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (options.input_pipe) {
    ::posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  AddOutputAction(actions, options.output, STDOUT_FILENO, output->pipe.write, output->caller);
  AddOutputAction(actions, options.error, STDERR_FILENO, error->pipe.write, error->caller);

  // Its own process group, so that the whole tree it starts can be signalled
  // at once; default signal handling and an empty mask whatever this
  // process has set up for itself.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);

  pid_t pid = -1;
  std::vector<char*> argv_pointers = CStrings(argv);
  std::vector<char*> env_pointers = CStrings(*env);
  const int spawned =
      ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv_pointers.data(), env_pointers.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error code instead of setting errno.
  if (spawned != 0) return Fail(ErrnoError("iniciar " + *path, spawned));

  // A child that has already ended keeps its pid until it is reaped, so pid still names it here.
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    const int code = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(ErrnoError("vigilar el proceso " + std::to_string(pid), code));
  }
  return std::unique_ptr<Process>(new Process(pid, std::move(pidfd), std::move(input.write),
                                              std::move(output->pipe.read), std::move(error->pipe.read)));
}

Process::~Process() {
  // The lock is released before Signal and Wait, which take the same mutex and would otherwise
  // deadlock.
  bool reaped;
  {
    std::lock_guard lock(wait_mu_);
    reaped = exit_.has_value();
  }
  if (!reaped) {
    (void)Signal(SIGKILL);
    (void)Wait();
  }
}

Status Process::WriteInput(std::string_view bytes) {
  // Held for the whole text, so that concurrent writers do not mix their bytes. CloseInput also
  // waits for it.
  std::lock_guard lock(input_mu_);
  if (!input_) return Fail("la entrada del proceso ya está cerrada");
  while (!bytes.empty()) {
    ssize_t n = WriteWithoutSigpipe(input_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("escribir en la entrada del proceso", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Process::CloseInput() {
  std::lock_guard lock(input_mu_);
  input_.reset();
}

Status Process::Signal(int sig) {
  // Holding the lock keeps Wait from reaping the child between this check and the kill.
  std::lock_guard lock(wait_mu_);
  if (exit_) return Fail("enviar la señal: el proceso ya terminó");
  if (::kill(-pid_, sig) == 0) return {};
  // The child may have moved to another group; it can still be reached itself.
  if (errno == ESRCH && ::pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) == 0) return {};
  return Fail(ErrnoError("enviar la señal " + SignalName(sig), errno));
}

Status Process::Wait() {
  // Waiting without reaping keeps the group's id taken, so Signal stays safe
  // while this call blocks.
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Several callers can get past the loop above; the first to take the lock reaps and stores the
  // answer, the others return it.
  std::lock_guard lock(wait_mu_);
  if (!exit_) {
    info = {};
    int rc;
    while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info, WEXITED)) != 0 && errno == EINTR) {
    }
    exit_ = rc == 0 ? ExitStatus(info) : Status(Fail(ErrnoError("esperar al proceso", errno)));
  }
  return *exit_;
}

RunOutput Run(const Context& context, const Command& command, const RunOptions& options) {
  RunOutput result;
  const Context limit = options.timeout > std::chrono::nanoseconds::zero() ? WithTimeout(context, options.timeout)
                                                                           : context;
  // A context that has already ended starts no child at all.
  if (auto ended = limit.Err(); !ended) {
    result.status = ended;
    return result;
  }
  StartOptions start{.input_pipe = options.input.has_value(), .output = ChildOutput::Pipe()};
  if (options.capture == Capture::kSeparate) start.error = ChildOutput::Pipe();
  if (options.capture == Capture::kMerged) start.error = ChildOutput::SameAsOutput();
  auto started = Process::Start(command, start);
  if (!started) {
    result.status = Fail(started.error());
    return result;
  }
  Process& child = **started;
  UniqueFd& input = child.input_;
  UniqueFd& output = child.output_;
  UniqueFd& error = child.error_;
  SetNonBlocking(input);
  SetNonBlocking(output);
  SetNonBlocking(error);
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  // With nothing to write, closing the pipe now lets the child read end of input at once.
  if (pending.empty()) input.reset();

  // Lets a cancellation or time-out interrupt the poll below, which has no time limit of its own.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    result.status = Fail(ErrnoError("crear un aviso de cancelación", errno));
    return result;  // the destructor kills and reaps the child
  }
  // Declared after wake, so it is destroyed first, and its destructor waits for a callback running
  // on another thread. The write therefore never meets a closed descriptor. If the context has
  // already ended, the callback runs right here.
  std::stop_callback on_end(limit.StopToken(), [&wake] {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });

  const size_t cap = options.output_cap ? options.output_cap->bytes : SIZE_MAX;
  bool exited = false;
  bool ended = false;
  // The child's exit alone is not enough: output may still be unread, or a process it started may
  // hold the pipes open.
  while (!ended && (output || error || !exited)) {
    pollfd fds[5];
    nfds_t count = 0;
    auto watch = [&](const UniqueFd& fd, short events) -> pollfd* {
      // A closed descriptor takes no slot and gives null, which the checks after poll skip. The
      // five slots cover both outputs, input, exit and wake.
      if (!fd) return nullptr;
      fds[count] = {fd.get(), events, 0};
      return &fds[count++];
    };
    pollfd* out_poll = watch(output, POLLIN);
    pollfd* err_poll = watch(error, POLLIN);
    pollfd* in_poll = watch(input, POLLOUT);
    pollfd* exit_poll = exited ? nullptr : watch(child.pidfd_, POLLIN);
    pollfd* wake_poll = watch(wake, POLLIN);
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      result.status = Fail(ErrnoError("esperar al proceso", errno));
      return result;
    }
    if (out_poll && out_poll->revents) DrainInto(output, result.out, cap);
    if (err_poll && err_poll->revents) DrainInto(error, result.err, cap);
    // Exactly cap bytes are allowed: with a cap of 10, an eleventh byte ends the run.
    if (result.out.size() > cap || result.err.size() > cap) break;
    if (in_poll && in_poll->revents) {
      ssize_t n = WriteWithoutSigpipe(input.get(), pending.data(), std::min(pending.size(), kChunk));
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      // A child that stops reading (EPIPE) simply does not get the rest.
      if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) input.reset();
    }
    if (exit_poll && exit_poll->revents) exited = true;
    // If this round also saw the exit and the end of both streams, the run counts as finished and
    // the cancellation is ignored.
    ended = wake_poll->revents != 0 && (output || error || !exited);
  }

  if (result.out.size() > cap || result.err.size() > cap) {
    (void)child.Signal(SIGKILL);
    (void)child.Wait();
    // min keeps a shorter stream as it is, since resizing it up to cap would pad it with null
    // bytes.
    result.out.resize(std::min(result.out.size(), cap));
    result.err.resize(std::min(result.err.size(), cap));
    result.status = Fail(options.output_cap->error);
    return result;
  }
  if (!ended) {
    result.status = child.Wait();
    return result;
  }
  // The leader is not reaped yet, so its group id still names its tree.
  (void)child.Signal(SIGKILL);
  // Collects what is already in the pipes without waiting for their end, since reads there do not
  // block.
  if (output) DrainInto(output, result.out);
  if (error) DrainInto(error, result.err);
  const Error reason = limit.Err().error();
  Status exit = child.Wait();
  // The join keeps both parts reachable: As finds the ExitError and Is finds the context's reason.
  // A child that still exited with 0 leaves just the reason.
  result.status = Fail(exit ? reason : Error::Join({exit.error(), reason}, ": "));
  return result;
}

}  // namespace base
