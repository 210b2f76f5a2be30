// One run of an installed release as a child process under watch.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "fmt/core.h"
#include "internal/base/channel.h"
#include "internal/base/errno_error.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/update/store.h"

namespace update {
namespace {

constexpr off_t kTailBytes = 400;

// The exit status as the supervisor reads it: -1 for a signal, 0 when the
// wait reported nothing else.
int exitStatus(const base::Status& waited) {
  if (waited) return 0;
  if (const auto* exit = waited.error().As<base::ExitError>()) return exit->code;
  return 0;
}

// "child.log", created or truncated for this run, private to the owner.
base::Result<base::UniqueFd> openChildLog(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail(base::ErrnoError("abrir " + path, errno));
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::ErrnoError("cambiar el modo de " + path, errno));
  return fd;
}

}  // namespace

std::string tail(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return "";
  const off_t start = std::max<off_t>(0, info.st_size - kTailBytes);
  std::string text(static_cast<size_t>(info.st_size - start), '\0');
  ssize_t got = ::pread(fd.get(), text.data(), text.size(), start);
  if (got < 0) return "";
  text.resize(static_cast<size_t>(got));
  return base::TrimSpace(text);
}

childEnd Store::child(const base::Context& context, const std::string& path, const std::vector<std::string>& args,
                      const Manifest& manifest) const {
  const std::string logPath = Dir + "/child.log";
  auto logFile = openChildLog(logPath);
  if (!logFile) return {1, logFile.error().message()};

  base::Command command{.argv = {path}, .env = {{"VANTOR_AGENT_CHILD", "1"}}};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto started = base::Process::Start(command, {.input_pipe = true,
                                                .output = base::ChildOutput::Fd(logFile->get()),
                                                .error = base::ChildOutput::SameAsOutput()});
  if (!started) return {1, "no inició: " + started.error().message()};
  base::Process& process = **started;

  // The exit status as the supervisor reads it, once the process has ended.
  base::Channel<int> ended(1);
  std::jthread waiter([&process, ended] { ended.Send(exitStatus(process.Wait())); });

  const auto& clock = Timing.clock;
  base::SteadyTime deadline = base::After(clock->Now(), trial(manifest, Timing.trial));
  bool killed = false;
  for (;;) {
    std::optional<int> outcome;
    bool cancelled = false;
    base::Select(clock)
        .OnRecv(ended, [&](std::optional<int> status) { outcome = status.value_or(0); })
        .OnDone(context, [&] { cancelled = true; })
        .OnTimer(Timing.tick, [] {})
        .Wait();

    if (cancelled) {
      (void)process.Signal(SIGTERM);
      bool gone = false;
      base::Select(clock).OnRecv(ended, [&](std::optional<int>) { gone = true; }).OnTimer(Timing.grace, [] {}).Wait();
      if (!gone) {
        (void)process.Signal(SIGKILL);
        ended.Recv();
      }
      process.CloseInput();
      return {0, ""};
    }

    if (outcome) {
      process.CloseInput();
      if (killed) return {1, "no se reportó a la consola durante la prueba"};
      const int status = *outcome;
      if (status == 75 || status == 76) return {status, ""};
      return {status > 0 ? status : 1,
              base::TrimSpace(fmt::format("terminó con código {}. {}", status, tail(logPath)))};
    }

    // A tick: at the deadline, a release must have committed, and a committed
    // one must still verify; it is looked at again a day later.
    if (killed || clock->Now() < deadline) continue;
    activeRelease installed = active();
    if (!installed.status || !installed.installed || installed.installed->Trial) {
      (void)process.Signal(SIGKILL);
      killed = true;
    } else {
      deadline = base::After(clock->Now(), Timing.recheck);
    }
  }
}

}  // namespace update
