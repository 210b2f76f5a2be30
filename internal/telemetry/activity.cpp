#include "internal/telemetry/activity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/telemetry/clock.h"
#include "internal/telemetry/decode_es.h"
#include "internal/telemetry/lines.h"

namespace telemetry {
namespace {

constexpr size_t kStderrKept = 4096;
constexpr size_t kReadChunk = 64 * 1024;

std::string& esloggerPath() {
  static std::string path = "/usr/bin/eslogger";
  return path;
}

// The budget of file events: exactly limit events pass in each calendar second.
class rateLimit {
 public:
  explicit rateLimit(int limit) : limit_(limit) {}
  bool allow() {
    const int64_t second = now().UnixSeconds();
    if (second != second_) {
      second_ = second;
      remaining_ = limit_;
    }
    --remaining_;
    return remaining_ >= 0;
  }

 private:
  const int64_t limit_;
  int64_t remaining_ = 0;
  int64_t second_ = INT64_MIN;
};

// Keeps the first bytes of the tool's standard error and swallows the rest,
// so the child never blocks on a full pipe.
class limitedWriter {
 public:
  void Write(std::string_view bytes) {
    const size_t take = std::min(bytes.size(), remaining_);
    text_.append(bytes.substr(0, take));
    remaining_ -= take;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  size_t remaining_ = kStderrKept;
};

// Hands each decoded line to its callback.
class dispatcher {
 public:
  dispatcher(ActivityStats& stats, const ActivityHandlers& handlers, int64_t ownPID, int limit)
      : stats_(stats), handlers_(handlers), ownPID_(ownPID), budget_(limit) {}

  void Line(std::string_view line) {
    std::optional<esEvent> event = decodeES(line);
    if (!event) {
      stats_.Unparsed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    stats_.Events.fetch_add(1, std::memory_order_relaxed);
    switch (event->kind) {
      case esEvent::Kind::kProcess:
        if (handlers_.onProcess) handlers_.onProcess(event->process);
        return;
      case esEvent::Kind::kExit:
        if (handlers_.onExit) handlers_.onExit(event->pid);
        return;
      case esEvent::Kind::kFile:
        // The tool's own files are no one's business; process events are
        // never budgeted, so the tracker sees every process.
        if (event->file.PID == ownPID_ || !handlers_.onFile) return;
        if (budget_.allow()) {
          handlers_.onFile(event->file);
        } else {
          stats_.Dropped.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
  }
  void TooLong() { stats_.Unparsed.fetch_add(1, std::memory_order_relaxed); }

 private:
  ActivityStats& stats_;
  const ActivityHandlers& handlers_;
  const int64_t ownPID_;
  rateLimit budget_;
};

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false once the writer has closed its end.
template <class Sink>
bool drain(int fd, std::vector<char>& buffer, Sink&& sink) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      sink(std::string_view(buffer.data(), static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Reads the child's standard output to its end, and its standard error
// beside it and afterwards until the child has gone, so the child never
// blocks on it. False when the reading stopped early: ctx ended (wakeFd) or
// waiting on the pipes failed.
bool pump(base::Process& child, int wakeFd, lineSplitter& lines, limitedWriter& errText) {
  setNonBlocking(child.output_fd());
  setNonBlocking(child.error_fd());
  std::vector<char> buffer(kReadChunk);
  auto keepErr = [&](std::string_view bytes) { errText.Write(bytes); };
  bool outOpen = true, errOpen = true, exited = false;
  while (outOpen || (errOpen && !exited)) {
    pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](bool on, int fd) -> pollfd* {
      if (!on) return nullptr;
      fds[count] = {fd, POLLIN, 0};
      return &fds[count++];
    };
    pollfd* outPoll = watch(outOpen, child.output_fd());
    pollfd* errPoll = watch(errOpen, child.error_fd());
    pollfd* exitPoll = watch(!outOpen && !exited, child.exit_fd());
    pollfd* wakePoll = watch(true, wakeFd);
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (outPoll && outPoll->revents) {
      outOpen = drain(child.output_fd(), buffer, [&](std::string_view bytes) { lines.Feed(bytes); });
      if (!outOpen) lines.Finish();
    }
    if (errPoll && errPoll->revents) errOpen = drain(child.error_fd(), buffer, keepErr);
    if (exitPoll && exitPoll->revents) {
      exited = true;
      if (errOpen) drain(child.error_fd(), buffer, keepErr);
    }
    if (wakePoll->revents) return false;
  }
  return true;
}

std::vector<std::string> esloggerArgs(const std::string& tool, bool files) {
  std::vector<std::string> argv{tool, "exec", "fork", "exit"};
  if (files) argv.insert(argv.end(), {"rename", "unlink", "create"});
  return argv;
}

// The error of a stream that ended while ctx still ran.
base::Error endError(const std::string& errText, const base::Status& exit) {
  const std::string message = base::TrimSpace(errText);
  if (message.find("NOT_PERMITTED") != std::string::npos || message.find("Full Disk Access") != std::string::npos) {
    return base::Error("eslogger sin Acceso total al disco (TCC): " + message);
  }
  if (!message.empty()) return base::Error("eslogger: " + message);
  if (!exit) return base::Error::Wrap("eslogger", exit.error());
  return base::Error("eslogger terminó");
}

}  // namespace

ActivityConfig ActivityConfig::Normalized() const {
  ActivityConfig c = *this;
  if (c.MaxEventsPerSecond <= 0) c.MaxEventsPerSecond = kDefaultMaxEventsPerSecond;
  return c;
}

const base::Error& ErrTelemetryUnsupported() {
  static const base::Error error("telemetría de procesos no disponible en esta plataforma");
  return error;
}

std::string EsloggerPath() { return esloggerPath(); }
void SetEsloggerPath(std::string path) { esloggerPath() = std::move(path); }

base::Status WatchActivity(const base::Context& ctx, ActivityConfig config, ActivityStats& stats,
                           const ActivityHandlers& handlers) {
  const std::string tool = EsloggerPath();
  struct stat info;
  if (::stat(tool.c_str(), &info) != 0) {
    return base::Fail(base::Error::WithCause(
        ErrTelemetryUnsupported().message() + ": eslogger necesita macOS 13 o posterior", ErrTelemetryUnsupported()));
  }
  if (ctx.Done()) return {};

  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Fail("eslogger: no se pudo crear el aviso de cancelación");
  auto started = base::Process::Start({.argv = esloggerArgs(tool, config.Files)},
                                      {.output = base::ChildOutput::Pipe(), .error = base::ChildOutput::Pipe()});
  if (!started) return base::Fail(base::Error::Wrap("eslogger", started.error()));
  base::Process& child = **started;
  // Ending ctx kills the tool's whole group, which closes its output.
  std::stop_callback onEnd(ctx.StopToken(), [&child, &wake] {
    (void)child.Signal(SIGKILL);
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });

  dispatcher dispatch(stats, handlers, child.pid(), config.Normalized().MaxEventsPerSecond);
  lineSplitter lines([&](std::string_view line) { dispatch.Line(line); }, [&] { dispatch.TooLong(); });
  limitedWriter errText;
  if (!pump(child, wake.get(), lines, errText)) (void)child.Signal(SIGKILL);
  const base::Status exit = child.Wait();
  if (ctx.Done()) return {};
  return base::Fail(endError(errText.text(), exit));
}

}  // namespace telemetry
