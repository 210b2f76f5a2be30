// A root context that SIGINT and SIGTERM cancel while the object lives.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/log.h"

namespace cli {

// Made before any other thread, so that the signals reach only its own; the
// handling is released when the object goes, and a signal taken meanwhile
// does not end the process afterwards.
class SignalContext {
 public:
  SignalContext() : context_(base::WithCancel(base::Context())) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!signals_ || !wake_) base::Fatal("no se pudieron atender las señales");
    watcher_ = std::jthread([this] {
      for (;;) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents && drainSignals()) context_.Cancel();
        if (fds[1].revents) return;
      }
    });
  }
  ~SignalContext() {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    watcher_.join();
    drainSignals();
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& context() const { return context_; }

 private:
  bool drainSignals() {
    signalfd_siginfo info;
    bool any = false;
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) any = true;
    return any;
  }

  base::Context context_;
  sigset_t previous_;
  base::UniqueFd signals_;
  base::UniqueFd wake_;
  std::jthread watcher_;
};

}  // namespace cli
