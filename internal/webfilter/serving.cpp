#include "internal/webfilter/serving.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/errno_error.h"

namespace webfilter {

void workerPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_.size() < max_) {
    threads_.emplace_back([this] { work(); });
  } else {
    ready_.notify_one();
  }
}

void workerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping and drained
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void workerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ready_.notify_all();
  }
  for (std::thread& t : threads) t.join();
}

wakeFd::wakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void wakeFd::signal() const {
  uint64_t one = 1;
  (void)::write(fd_.get(), &one, sizeof one);
}

bool wakeFd::signalled() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

waitResult waitFor(int fd, short events, Deadline deadline, const wakeFd* wake) {
  pollfd fds[2] = {{fd, events, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    int n = ::poll(fds, wake ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (wake && fds[1].revents != 0) return waitResult::kWoken;
    if (n > 0 && fds[0].revents != 0) return waitResult::kReady;
    if (std::chrono::steady_clock::now() >= deadline) return waitResult::kTimeout;
  }
}

namespace {

base::Status waitError(waitResult r) {
  return base::Fail(r == waitResult::kTimeout ? "tiempo agotado" : "servidor cerrado");
}

}  // namespace

base::Status readFull(int fd, size_t n, std::string& out, Deadline deadline, const wakeFd* wake) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(fd, out.data() + done, n - done, MSG_DONTWAIT);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return base::Fail("fin de la conexión");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("leer", errno));
    if (auto r = waitFor(fd, POLLIN, deadline, wake); r != waitResult::kReady) return waitError(r);
  }
  return {};
}

base::Status writeAll(int fd, std::string_view bytes, Deadline deadline, const wakeFd* wake) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("escribir", errno));
    if (auto r = waitFor(fd, POLLOUT, deadline, wake); r != waitResult::kReady) return waitError(r);
  }
  return {};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace webfilter
