// The serving pieces shared by the resolver and the block page: the bounded
// worker pool and the wake-up descriptor of internal/base under the names
// this package uses, and socket transfers with deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/wakeup.h"
#include "internal/base/worker_pool.h"

namespace webfilter {

using Deadline = std::chrono::steady_clock::time_point;
using workerPool = base::WorkerPool;
using wakeFd = base::WakeFd;
using waitResult = base::WaitResult;

inline waitResult waitFor(int fd, short events, Deadline deadline, const wakeFd* wake) {
  return base::WaitFor(fd, events, deadline, wake);
}

// Reads exactly n bytes into out before the deadline; errors name the cause
// ("fin de la conexión", "tiempo agotado", "servidor cerrado" or the system's).
base::Status readFull(int fd, size_t n, std::string& out, Deadline deadline, const wakeFd* wake);
// Writes all bytes before the deadline.
base::Status writeAll(int fd, std::string_view bytes, Deadline deadline, const wakeFd* wake);

// Sets O_NONBLOCK on fd.
void setNonBlocking(int fd);

}  // namespace webfilter
